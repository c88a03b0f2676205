// The laser dot for X11 desktops. Reads the overlay line protocol on standard
// input and draws the dot in a small override-redirect window that stays above
// every other window, never takes the focus and lets every mouse event through.
// Exits 0 on "quit" or at the end of its input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader.h"

namespace polanvik::overlay_program {
namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kRed{1, 0, 0};
constexpr Rgb kGreen{0, 1, 0.4};
constexpr Rgb kBlue{0, 0.69, 1};

Rgb rgbOf(DotColor c) {
  switch (c) {
    case DotColor::Green:
      return kGreen;
    case DotColor::Blue:
      return kBlue;
    case DotColor::Red:
      break;
  }
  return kRed;
}

// Three discs, each drawn over the previous: outer glow, inner glow, core,
// their diameters in points. The alpha is what each ring shows after the
// discs above it are laid over the ones below (0.15; 0.35 over 0.15; opaque).
struct Ring {
  double diameter;
  double alpha;
};
constexpr Ring kRings[] = {{50, 0.15}, {30, 1 - (1 - 0.15) * (1 - 0.35)}, {20, 1.0}};

// Pixels per point: the desktop's Xft.dpi over 96, never below 1.
double pointScale(Display* dpy) {
  const char* resources = XResourceManagerString(dpy);
  if (!resources) return 1;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  char* type = nullptr;
  XrmValue value{};
  double dpi = 0;
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr)
    dpi = std::strtod(value.addr, nullptr);  // C locale: the program never sets one
  XrmDestroyDatabase(db);
  return std::isfinite(dpi) && dpi > 96 ? std::min(dpi / 96, 8.0) : 1;
}

int pixels(double points, double scale) { return static_cast<int>(std::lround(points * scale)); }

class Overlay {
 public:
  explicit Overlay(Display* dpy) : dpy_(dpy), screen_(DefaultScreen(dpy)) {}
  ~Overlay() {
    if (gc_) XFreeGC(dpy_, gc_);
    if (win_ != None) XDestroyWindow(dpy_, win_);
  }
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  void Create();
  void Apply(const Command& cmd);
  // Brings the window in line with the state after a batch of commands.
  void Sync();
  void HandleEvent(const XEvent& ev);

 private:
  unsigned long pixelFor(Rgb c, double alpha);
  void draw();
  void shapeToDisc();

  Display* dpy_;
  int screen_;
  Window win_ = None;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  // An ARGB window when a compositing manager runs; otherwise a window shaped
  // to the dot, its glow approximated in solid colours.
  bool argb_ = false;
  GC gc_ = nullptr;

  Rgb color_ = kRed;
  bool visible_ = false;
  double normX_ = 0.5;
  double normY_ = 0.5;

  bool mapped_ = false;
  bool dirty_ = false;
  double scale_ = 1;
  int size_ = 50;  // the window: the outer disc's bounding square, in pixels
};

bool compositorRunning(Display* dpy, int screen) {
  std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  Atom sel = XInternAtom(dpy, name.c_str(), False);
  return XGetSelectionOwner(dpy, sel) != None;
}

void Overlay::Create() {
  scale_ = pointScale(dpy_);
  size_ = pixels(kRings[0].diameter, scale_);
  Window root = RootWindow(dpy_, screen_);
  XVisualInfo info;
  XSetWindowAttributes attrs{};
  unsigned long mask = CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask;
  if (compositorRunning(dpy_, screen_) && XMatchVisualInfo(dpy_, screen_, 32, TrueColor, &info)) {
    argb_ = true;
    visual_ = info.visual;
    depth_ = 32;
    attrs.colormap = XCreateColormap(dpy_, root, visual_, AllocNone);
    mask |= CWColormap;
  } else {
    visual_ = DefaultVisual(dpy_, screen_);
    depth_ = DefaultDepth(dpy_, screen_);
  }
  attrs.override_redirect = True;
  attrs.background_pixel = 0;
  attrs.border_pixel = 0;
  attrs.event_mask = ExposureMask | VisibilityChangeMask;
  win_ =
      XCreateWindow(dpy_, root, 0, 0, size_, size_, 0, depth_, InputOutput, visual_, mask, &attrs);

  // Clicks and moves go to whatever is below: an empty input region.
  XserverRegion none = XFixesCreateRegion(dpy_, nullptr, 0);
  XFixesSetWindowShapeRegion(dpy_, win_, ShapeInput, 0, 0, none);
  XFixesDestroyRegion(dpy_, none);
  if (!argb_) shapeToDisc();

  // Never offered the focus, should a window manager look at it.
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(dpy_, win_, &hints);
  XStoreName(dpy_, win_, "polanvik-laser");
  XClassHint cls{const_cast<char*>("polanvik-laser"), const_cast<char*>("Polanvik")};
  XSetClassHint(dpy_, win_, &cls);

  gc_ = XCreateGC(dpy_, win_, 0, nullptr);
}

void Overlay::shapeToDisc() {
  Pixmap mask = XCreatePixmap(dpy_, win_, size_, size_, 1);
  GC gc = XCreateGC(dpy_, mask, 0, nullptr);
  XSetForeground(dpy_, gc, 0);
  XFillRectangle(dpy_, mask, gc, 0, 0, size_, size_);
  XSetForeground(dpy_, gc, 1);
  XFillArc(dpy_, mask, gc, 0, 0, size_, size_, 0, 360 * 64);
  XShapeCombineMask(dpy_, win_, ShapeBounding, 0, 0, mask, ShapeSet);
  XFreeGC(dpy_, gc);
  XFreePixmap(dpy_, mask);
}

unsigned long channel(double v, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<unsigned long>(std::lround(std::clamp(v, 0.0, 1.0) * max)) << shift;
}

unsigned long Overlay::pixelFor(Rgb c, double alpha) {
  if (argb_) {
    // Premultiplied alpha, which is what compositing managers expect.
    unsigned long rgbMask = visual_->red_mask | visual_->green_mask | visual_->blue_mask;
    unsigned long alphaMask = 0xFFFFFFFFul & ~rgbMask;
    return channel(c.r * alpha, visual_->red_mask) | channel(c.g * alpha, visual_->green_mask) |
           channel(c.b * alpha, visual_->blue_mask) | channel(alpha, alphaMask);
  }
  // Without compositing the glow is laid over white, the usual slide background.
  Rgb solid{c.r * alpha + (1 - alpha), c.g * alpha + (1 - alpha), c.b * alpha + (1 - alpha)};
  if (visual_->c_class == TrueColor || visual_->c_class == DirectColor)
    return channel(solid.r, visual_->red_mask) | channel(solid.g, visual_->green_mask) |
           channel(solid.b, visual_->blue_mask);
  XColor xc{};
  xc.red = static_cast<unsigned short>(std::lround(solid.r * 65535));
  xc.green = static_cast<unsigned short>(std::lround(solid.g * 65535));
  xc.blue = static_cast<unsigned short>(std::lround(solid.b * 65535));
  xc.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(dpy_, DefaultColormap(dpy_, screen_), &xc))
    return alpha >= 1 ? BlackPixel(dpy_, screen_) : WhitePixel(dpy_, screen_);
  return xc.pixel;
}

void Overlay::draw() {
  if (!mapped_) return;
  XSetForeground(dpy_, gc_, 0);
  XFillRectangle(dpy_, win_, gc_, 0, 0, size_, size_);
  for (const Ring& ring : kRings) {
    int diameter = pixels(ring.diameter, scale_);
    int off = (size_ - diameter) / 2;
    XSetForeground(dpy_, gc_, pixelFor(color_, ring.alpha));
    XFillArc(dpy_, win_, gc_, off, off, diameter, diameter, 0, 360 * 64);
  }
}

void Overlay::Apply(const Command& cmd) {
  switch (cmd.op) {
    case Op::Place:
      normX_ = cmd.x;
      normY_ = cmd.y;
      visible_ = true;
      break;
    case Op::Hide:
      visible_ = false;
      break;
    case Op::Color:
      color_ = rgbOf(cmd.color);
      break;
    case Op::Ignore:
    case Op::Quit:
      return;
  }
  dirty_ = true;
}

void Overlay::Sync() {
  if (!dirty_) return;
  dirty_ = false;
  if (!visible_) {
    if (mapped_) XUnmapWindow(dpy_, win_);
    mapped_ = false;
    return;
  }
  // Fractions of the screen from its top-left corner, not clamped to it.
  double w = DisplayWidth(dpy_, screen_), h = DisplayHeight(dpy_, screen_);
  // X coordinates are 16-bit on the wire; a dot this far off screen is
  // invisible anyway, so keeping it within this margin changes nothing seen.
  double margin = 2.0 * size_;
  double cx = std::clamp(normX_ * w, -margin, w + margin);
  double cy = std::clamp(normY_ * h, -margin, h + margin);
  int x = static_cast<int>(std::lround(cx)) - size_ / 2;
  int y = static_cast<int>(std::lround(cy)) - size_ / 2;
  XMoveWindow(dpy_, win_, x, y);
  if (!mapped_) {
    XMapRaised(dpy_, win_);
    mapped_ = true;
  } else {
    XRaiseWindow(dpy_, win_);
  }
  draw();
}

void Overlay::HandleEvent(const XEvent& ev) {
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0) draw();
      break;
    case VisibilityNotify:
      // Something was stacked above the dot: back on top.
      if (mapped_ && ev.xvisibility.state != VisibilityUnobscured) XRaiseWindow(dpy_, win_);
      break;
  }
}

// Handles every complete line; returns false once "quit" was read.
bool handleLines(LineSplitter& lines, Overlay& overlay, bool atEnd) {
  for (;;) {
    auto line = atEnd ? lines.Rest() : lines.Next();
    if (!line) return true;
    Command cmd = ParseLine(*line);
    if (cmd.op == Op::Quit) return false;
    overlay.Apply(cmd);
  }
}

// Draws what standard input asks for until "quit" or the end of input.
void serve(Display* dpy) {
  Overlay overlay(dpy);
  overlay.Create();

  LineSplitter lines;
  char buf[256];
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      overlay.HandleEvent(ev);
    }
    XFlush(dpy);
    // Wait on the X connection and standard input together, so reading never
    // holds back drawing.
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents == 0) continue;
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool atEnd = n <= 0;
    if (n > 0) lines.Feed({buf, static_cast<std::size_t>(n)});
    bool more = handleLines(lines, overlay, atEnd);
    if (!more || atEnd) return;
    overlay.Sync();
  }
}

int run() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "laser overlay: cannot open display\n");
    return 1;
  }
  int eventBase, errorBase;
  if (!XFixesQueryExtension(dpy, &eventBase, &errorBase) ||
      !XShapeQueryExtension(dpy, &eventBase, &errorBase)) {
    std::fprintf(stderr, "laser overlay: the X server lacks XFixes or SHAPE\n");
    return 1;
  }
  serve(dpy);
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace
}  // namespace polanvik::overlay_program

int main() { return polanvik::overlay_program::run(); }
