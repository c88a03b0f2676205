#include "platform/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "util/log.h"

namespace polanvik::platform::x11 {
namespace {

// A window can vanish between listing it and reading its properties; Xlib's
// default handler would end the whole program for that.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Connections whose X server went away mid-call.
std::mutex gLostMu;
std::unordered_set<Display*>& lostDisplays() {
  static auto* lost = new std::unordered_set<Display*>;
  return *lost;
}

// The X server ended or the session closed. Xlib's default handler would end
// the whole program; this one only says so, and where libX11 lets the exit be
// replaced too (1.7 and later) the call fails instead.
int onIOError(Display* dpy) {
  LOG("[X11] 与 X 显示 \"{}\" 的连接已断开", DisplayString(dpy));
  return 0;
}

#if POLANVIK_X11_IO_EXIT_HANDLER
// Called after onIOError instead of exit(): every later call on `dpy` returns
// at once, and its holder drops it.
void onIOErrorExit(Display* dpy, void*) {
  std::lock_guard lock(gLostMu);
  lostDisplays().insert(dpy);
}
#endif

// The items of a property of 32-bit format (Xlib hands them over as longs).
std::vector<unsigned long> cardinals(Display* dpy, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) return {};
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1L << 16, False, type, &actualType, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

bool Built() { return true; }

bool WindowManagerRuns(Display* dpy) {
  // The root names the manager's check window, which names itself; a manager
  // that has gone leaves the root's property pointing at nothing.
  auto check = cardinals(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty() || check.front() == 0) return false;
  auto self = cardinals(dpy, check.front(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return !self.empty() && self.front() == check.front();
}

Result<std::shared_ptr<Display>> OpenDisplay() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Presenters on several threads each hold a display of their own.
    XInitThreads();
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(onIOError);
  });
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Error("DISPLAY is not set");
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return Error::Format("cannot open X display \"{}\"", name);
#if POLANVIK_X11_IO_EXIT_HANDLER
  XSetIOErrorExitHandler(dpy, onIOErrorExit, nullptr);
#endif
  return std::shared_ptr<Display>(dpy, [](Display* d) {
    {
      std::lock_guard lock(gLostMu);
      lostDisplays().erase(d);
    }
    XCloseDisplay(d);
  });
}

Error CheckConnection(Display* dpy) {
  std::lock_guard lock(gLostMu);
  if (lostDisplays().contains(dpy)) return Error("lost the connection to the X display");
  return {};
}

std::vector<uint64_t> ClientList(Display* dpy) {
  if (!WindowManagerRuns(dpy)) return {};
  auto items = cardinals(dpy, DefaultRootWindow(dpy), "_NET_CLIENT_LIST", XA_WINDOW);
  return {items.begin(), items.end()};
}

pid_t WindowPid(Display* dpy, uint64_t window) {
  auto items = cardinals(dpy, window, "_NET_WM_PID", XA_CARDINAL);
  return items.empty() ? 0 : static_cast<pid_t>(items.front());
}

WmClass WindowClass(Display* dpy, uint64_t window) {
  XClassHint hint{nullptr, nullptr};
  WmClass out;
  if (XGetClassHint(dpy, window, &hint)) {
    if (hint.res_name) out.instance = hint.res_name;
    if (hint.res_class) out.cls = hint.res_class;
  }
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

bool IsFullScreen(Display* dpy, uint64_t window) {
  Atom full = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", True);
  if (full == None) return false;
  auto states = cardinals(dpy, window, "_NET_WM_STATE", XA_ATOM);
  return std::find(states.begin(), states.end(), full) != states.end();
}

namespace {

// Without a window manager there is no client list: the mapped children of
// the root are the top-level windows then.
std::vector<uint64_t> topLevelWindows(Display* dpy) {
  std::vector<uint64_t> clients;
  if (WindowManagerRuns(dpy)) return ClientList(dpy);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) && children) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable)
        clients.push_back(children[i]);
    }
  }
  if (children) XFree(children);
  return clients;
}

}  // namespace

namespace {

// A full-screen window that `match` takes first, else the one mapped last.
template <typename Match>
uint64_t pick(Display* dpy, Match match) {
  uint64_t last = 0;
  for (uint64_t w : topLevelWindows(dpy)) {
    if (!match(w)) continue;
    if (IsFullScreen(dpy, w)) return w;
    last = w;
  }
  return last;
}

}  // namespace

uint64_t FindWindow(Display* dpy, const std::vector<pid_t>& pids,
                    const std::vector<std::string>& classes) {
  return pick(dpy, [&](uint64_t w) {
    pid_t pid = WindowPid(dpy, w);
    if (pid > 0 && std::find(pids.begin(), pids.end(), pid) != pids.end()) return true;
    if (classes.empty()) return false;
    WmClass c = WindowClass(dpy, w);
    for (const auto& want : classes)
      if (sameIgnoringCase(c.instance, want) || sameIgnoringCase(c.cls, want)) return true;
    return false;
  });
}

uint64_t FindWindowAmong(Display* dpy, const std::vector<uint64_t>& windows) {
  if (windows.empty()) return 0;
  return pick(dpy, [&](uint64_t w) {
    return std::find(windows.begin(), windows.end(), w) != windows.end();
  });
}

namespace {

// The 0..255 value of the channel that `mask` selects in `pixel`.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = __builtin_ctzl(mask);
  unsigned long max = mask >> shift;
  return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

Result<RgbImage> CaptureWindow(Display* dpy, uint64_t window, int width) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, window, &attrs)) return Error("the window is gone");
  if (attrs.map_state != IsViewable) return Error("the window is not on screen");
  if (attrs.width <= 0 || attrs.height <= 0 || width <= 0) return Error("nothing to capture");
  if (attrs.visual->c_class != TrueColor && attrs.visual->c_class != DirectColor)
    return Error("the window's colours are not true colour");
  XImage* img = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(attrs.width),
                          static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!img) return Error("the X server gave no picture of the window");
  RgbImage out;
  out.width = std::min(width, attrs.width * 4);
  out.height = std::max(1, static_cast<int>(static_cast<int64_t>(attrs.height) * out.width / attrs.width));
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  const unsigned long rm = img->red_mask, gm = img->green_mask, bm = img->blue_mask;
  for (int y = 0; y < out.height; ++y) {
    const int y0 = static_cast<int>(static_cast<int64_t>(y) * attrs.height / out.height);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * attrs.height / out.height));
    for (int x = 0; x < out.width; ++x) {
      const int x0 = static_cast<int>(static_cast<int64_t>(x) * attrs.width / out.width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * attrs.width / out.width));
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          unsigned long px = XGetPixel(img, sx, sy);
          r += channel(px, rm);
          g += channel(px, gm);
          b += channel(px, bm);
          ++n;
        }
      }
      uint8_t* o = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      o[0] = static_cast<uint8_t>(r / n);
      o[1] = static_cast<uint8_t>(g / n);
      o[2] = static_cast<uint8_t>(b / n);
    }
  }
  XDestroyImage(img);
  return out;
}

uint64_t ActiveWindow(Display* dpy) {
  // A window manager that has gone leaves its last answer on the root.
  if (!WindowManagerRuns(dpy)) return 0;
  auto items = cardinals(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return items.empty() ? 0 : items.front();
}

Error Activate(Display* dpy, uint64_t window, std::chrono::milliseconds wait) {
  if (!WindowManagerRuns(dpy))
    return Error("no window manager answers on this display, so the presentation window cannot "
                 "be brought to the front");
  if (ActiveWindow(dpy) == window) return {};
  Window root = DefaultRootWindow(dpy);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // from a pager: window managers honour it over focus-stealing rules
  ev.xclient.data.l[1] = CurrentTime;
  ev.xclient.data.l[2] = 0;
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (ActiveWindow(dpy) == window) return {};
    if (auto e = CheckConnection(dpy)) return e;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error("the window manager refused to bring the presentation window to the front");
}

}  // namespace polanvik::platform::x11
