// The laser dot for X11 desktops. Reads the overlay line protocol on standard
// input and draws the dot in a small override-redirect window that stays above
// every other window, never takes the focus and lets every mouse event through.
// Positions are fractions of the monitor that shows the presentation window
// (XRandR monitors; the window named by "window ID", followed as it moves).
// Exits 0 on "quit" or at the end of its input. With --check it only tells
// whether it could draw here: exit 0, or 1 and the reason on standard error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "monitors.h"
#include "reader.h"
#include "wait.h"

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
  // Brings the window in line with the state after a batch of commands or
  // events.
  void Sync();
  void HandleEvent(XEvent& ev);

 private:
  unsigned long pixelFor(Rgb c, double alpha);
  void draw();
  void shapeToDisc();
  void clipTo(const Rect& shown);
  void follow(Window target);
  void findFrame();
  std::optional<Rect> targetArea();
  std::vector<Monitor> monitors();
  void chooseArea();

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
  Rect shown_;     // the part of the window left visible by its shape

  bool monitorsKnown_ = false;  // XRandR 1.5 or later: monitors can be listed
  int randrEvents_ = 0;
  Window target_ = None;  // the presentation's window, or none
  // The target's ancestor just below the root (its window manager's frame, or
  // the target itself): a frame that moves moves the target with it.
  Window frame_ = None;
  Rect area_;  // the monitor the dot's fractions are of
};

// The presentation window belongs to another client and can go away at any
// moment: a request about it that fails is expected. Any other error ends the
// program as Xlib's own handler would.
Window ownWindow = None;

int onXError(Display* dpy, XErrorEvent* e) {
  if (e->error_code == BadWindow && e->resourceid != ownWindow) return 0;
  char text[256];
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  std::fprintf(stderr, "laser overlay: X error: %s (request %d)\n", text, e->request_code);
  std::exit(1);
}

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
  ownWindow = win_;
  shown_ = {0, 0, size_, size_};

  // Monitors redefined (xrandr --setmonitor) reconfigure the root window;
  // outputs plugged in or modes changed come as XRandR screen changes.
  XSelectInput(dpy_, root, StructureNotifyMask);
  int errorBase, major = 0, minor = 0;
  if (XRRQueryExtension(dpy_, &randrEvents_, &errorBase) && XRRQueryVersion(dpy_, &major, &minor)) {
    monitorsKnown_ = major > 1 || (major == 1 && minor >= 5);
    XRRSelectInput(dpy_, root, RRScreenChangeNotifyMask);
  }
  chooseArea();
}

std::vector<Monitor> Overlay::monitors() {
  std::vector<Monitor> out;
  if (!monitorsKnown_) return out;
  int n = 0;
  XRRMonitorInfo* info = XRRGetMonitors(dpy_, RootWindow(dpy_, screen_), True, &n);
  if (!info) return out;
  for (int i = 0; i < n; ++i)
    out.push_back({{info[i].x, info[i].y, info[i].width, info[i].height}, info[i].primary != 0});
  XRRFreeMonitors(info);
  return out;
}

// Where the target is on the root window, if it still exists.
std::optional<Rect> Overlay::targetArea() {
  if (target_ == None) return std::nullopt;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy_, target_, &attrs)) return std::nullopt;
  int x, y;
  Window child;
  if (!XTranslateCoordinates(dpy_, target_, RootWindow(dpy_, screen_), 0, 0, &x, &y, &child))
    return std::nullopt;
  return Rect{x, y, attrs.width, attrs.height};
}

void Overlay::chooseArea() {
  Rect screen{0, 0, DisplayWidth(dpy_, screen_), DisplayHeight(dpy_, screen_)};
  Rect area = ChooseArea(monitors(), targetArea(), screen);
  if (area == area_) return;
  area_ = area;
  dirty_ = true;
}

void Overlay::findFrame() {
  if (frame_ != None && frame_ != target_) XSelectInput(dpy_, frame_, NoEventMask);
  frame_ = None;
  Window root = RootWindow(dpy_, screen_);
  for (Window w = target_; w != None;) {
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &r, &parent, &children, &n)) return;
    if (children) XFree(children);
    if (parent == root || parent == None) {
      frame_ = w;
      break;
    }
    w = parent;
  }
  if (frame_ != None && frame_ != target_) XSelectInput(dpy_, frame_, StructureNotifyMask);
}

// Follows `target` (None: no window) from now on.
void Overlay::follow(Window target) {
  if (target == target_) return;
  if (frame_ != None && frame_ != target_) XSelectInput(dpy_, frame_, NoEventMask);
  if (target_ != None) XSelectInput(dpy_, target_, NoEventMask);
  target_ = target;
  frame_ = None;
  if (target_ != None && target_ != win_) {
    XSelectInput(dpy_, target_, StructureNotifyMask);
    findFrame();
  } else {
    target_ = None;
  }
  chooseArea();
}

// Leaves only `shown` (window coordinates) of the dot visible, so that a dot
// at a monitor's edge never spills onto the monitor beside it.
void Overlay::clipTo(const Rect& shown) {
  if (shown == shown_) return;
  shown_ = shown;
  XRectangle r{static_cast<short>(shown.x), static_cast<short>(shown.y),
               static_cast<unsigned short>(shown.width), static_cast<unsigned short>(shown.height)};
  if (argb_) {
    XShapeCombineRectangles(dpy_, win_, ShapeBounding, 0, 0, &r, 1, ShapeSet, YXBanded);
    return;
  }
  shapeToDisc();
  if (shown != Rect{0, 0, size_, size_})
    XShapeCombineRectangles(dpy_, win_, ShapeBounding, 0, 0, &r, 1, ShapeIntersect, YXBanded);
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
    case Op::Window:
      follow(cmd.window);
      return;
    case Op::Ignore:
    case Op::Quit:
      return;
  }
  dirty_ = true;
}

void Overlay::Sync() {
  if (!dirty_) return;
  dirty_ = false;
  // Fractions of the monitor from its top-left corner, not clamped to it.
  double w = area_.width, h = area_.height;
  // X coordinates are 16-bit on the wire; a dot this far off its monitor is
  // invisible anyway, so keeping it within this margin changes nothing seen.
  double margin = 2.0 * size_;
  double cx = std::clamp(normX_ * w, -margin, w + margin);
  double cy = std::clamp(normY_ * h, -margin, h + margin);
  int x = area_.x + static_cast<int>(std::lround(cx)) - size_ / 2;
  int y = area_.y + static_cast<int>(std::lround(cy)) - size_ / 2;
  Rect shown = Intersect({x, y, size_, size_}, area_);
  if (!visible_ || Empty(shown)) {
    if (mapped_) XUnmapWindow(dpy_, win_);
    mapped_ = false;
    return;
  }
  clipTo({shown.x - x, shown.y - y, shown.width, shown.height});
  XMoveWindow(dpy_, win_, x, y);
  if (!mapped_) {
    XMapRaised(dpy_, win_);
    mapped_ = true;
  } else {
    XRaiseWindow(dpy_, win_);
  }
  draw();
}

void Overlay::HandleEvent(XEvent& ev) {
  if (ev.type == randrEvents_ + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&ev);
    chooseArea();
    return;
  }
  switch (ev.type) {
    case ConfigureNotify:
      if (ev.xconfigure.window == RootWindow(dpy_, screen_)) XRRUpdateConfiguration(&ev);
      chooseArea();
      break;
    case ReparentNotify:
      if (ev.xreparent.window == target_) findFrame();
      chooseArea();
      break;
    case DestroyNotify:
      // Gone with its window: the dot goes back to the primary monitor.
      if (ev.xdestroywindow.window == target_) follow(None);
      break;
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
    overlay.Sync();
    XFlush(dpy);
    // Wait on the X connection and standard input together, so reading never
    // holds back drawing.
    Ready ready = WaitForXOrInput(dpy, STDIN_FILENO, -1);
    if (ready == Ready::Failed) return;
    if (ready != Ready::Input) continue;
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    bool atEnd = n <= 0;
    if (n > 0) lines.Feed({buf, static_cast<std::size_t>(n)});
    bool more = handleLines(lines, overlay, atEnd);
    if (!more || atEnd) return;
  }
}

// The display to draw on, or null after saying on standard error why there
// is none: these texts reach the desktop program's log.
Display* openDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    std::fprintf(stderr, "no X display (DISPLAY is not set)\n");
    return nullptr;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "cannot open X display \"%s\"\n", name);
    return nullptr;
  }
  int eventBase, errorBase;
  if (!XFixesQueryExtension(dpy, &eventBase, &errorBase) ||
      !XShapeQueryExtension(dpy, &eventBase, &errorBase)) {
    std::fprintf(stderr, "the X server of \"%s\" lacks XFixes or SHAPE\n", name);
    XCloseDisplay(dpy);
    return nullptr;
  }
  return dpy;
}

int run(bool checkOnly) {
  Display* dpy = openDisplay();
  if (!dpy) return 1;
  if (!checkOnly) {
    XSetErrorHandler(onXError);
    serve(dpy);
  }
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace
}  // namespace polanvik::overlay_program

int main(int argc, char** argv) {
  bool checkOnly = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  return polanvik::overlay_program::run(checkOnly);
}
