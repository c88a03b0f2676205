#include "presenter/linux_keys.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "platform/portal_keyboard.h"
#include "platform/procs.h"
#include "platform/wayland_keyboard.h"
#include "platform/x11_window.h"
#include "util/log.h"
#include "util/png.h"

// Last: Xlib's macros (None, True, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#if POLANVIK_XTEST
#include <X11/extensions/XTest.h>
#endif

namespace polanvik::presenter {
namespace {

std::mutex gKeysMu;  // one key run at a time: two runs would interleave their keys

std::shared_ptr<Presenter> announce(std::shared_ptr<Presenter> p, const LinuxApp& app) {
  std::string line = fmt::format("[KeyboardPresenter] Detected: {} (键盘控制模式)\n", app.label);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return p;
}

}  // namespace

const std::vector<LinuxApp>& linuxApps() {
  static const std::vector<LinuxApp> apps = {
      {"soffice.bin",
       "LibreOffice",
       {"libreoffice", "soffice", "libreoffice-impress"},
       {"libreoffice-impress"}},
      {"okular", "Okular", {"okular"}},
      {"evince", "Evince", {"evince"}},
      {"wpp", "WPS Office", {"wpp"}},
  };
  return apps;
}

std::vector<RunningApp> runningLinuxApps(const std::string& procRoot) {
  std::vector<RunningApp> out;
  for (const auto& app : linuxApps()) out.push_back({&app, {}});
  for (const auto& proc : platform::OwnProcesses(procRoot))
    for (auto& r : out)
      if (proc.name == r.app->process) r.pids.push_back(proc.pid);
  std::erase_if(out, [](const RunningApp& r) { return r.pids.empty(); });
  return out;
}

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The window of `app` that shows a presentation: full-screen first, else the
// one mapped last. A slide show's own window names no module in its class.
uint64_t findWindow(Display* d, const LinuxApp& app, const std::vector<pid_t>& pids) {
  if (app.presentationClasses.empty()) return platform::x11::FindWindow(d, pids, app.classes);
  uint64_t last = 0;
  for (uint64_t w : platform::x11::ClientList(d)) {
    pid_t pid = platform::x11::WindowPid(d, w);
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
    if (platform::x11::IsFullScreen(d, w)) return w;
    std::string cls = platform::x11::WindowClass(d, w).cls;
    for (const auto& want : app.presentationClasses)
      if (sameIgnoringCase(cls, want)) last = w;
  }
  return last;
}

}  // namespace

uint64_t X11KeysPresenter::WindowId() {
  auto dpy = platform::x11::OpenDisplay();
  if (!dpy) return window_.load();
  uint64_t window = findWindow(dpy->get(), app_, pids_);
  if (window != 0) window_ = window;
  return window_.load();
}

Result<Picture> X11KeysPresenter::Capture(int width) {
  auto dpy = platform::x11::OpenDisplay();
  if (!dpy) return Error::Wrap("no X display", dpy.error());
  std::vector<std::string> classes(app_.classes.begin(), app_.classes.end());
  uint64_t window = platform::x11::FindWindow(dpy->get(), pids_, classes);
  if (window == 0) return Error::Format("no window of {} is open", app_.label);
  window_ = window;
  auto image = platform::x11::CaptureWindow(dpy->get(), window, width);
  if (!image) return image.error();
  auto png = EncodePNG(image->width, image->height, 3, image->rgb);
  if (!png) return png.error();
  return Picture{std::move(*png), "image/png"};
}

Error X11KeysPresenter::keystroke(std::string_view key, int64_t times) {
  KeySym sym = key == "right"  ? XK_Right
               : key == "left" ? XK_Left
               : key == "b"    ? XK_b
               : key == "w"    ? XK_w
                               : NoSymbol;
  if (sym == NoSymbol) return Error::Format("unknown key: {}", key);
  // A connection per run: a display that went away fails this run only.
  auto dpy = platform::x11::OpenDisplay();
  if (!dpy) return Error::Format("keystroke error: {}", dpy.error().message());
  Display* d = dpy->get();
  uint64_t window = findWindow(d, app_, pids_);
  if (auto e = platform::x11::CheckConnection(d)) return Error::Wrap("keystroke error", e);
  if (window == 0) return Error::Format("keystroke error: no window of {} is open", app_.label);
  window_ = window;
#if POLANVIK_XTEST
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor))
    return Error("keystroke error: the X server has no XTEST extension");
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return Error::Format("keystroke error: no key for {}", key);
  std::lock_guard lock(gKeysMu);
  if (auto e = platform::x11::Activate(d, window)) return Error::Wrap("keystroke error", e);
  for (int64_t i = 0; i < times; ++i) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
  }
  XSync(d, False);
  if (auto e = platform::x11::CheckConnection(d)) return Error::Wrap("keystroke error", e);
  return {};
#else
  (void)times;
  return Error("keystroke error: built without XTest (libxtst)");
#endif
}

Result<std::shared_ptr<Presenter>> TryDetectX11KeysPresenter() {
  static std::atomic<bool> displayChecked{false};
  auto running = runningLinuxApps();
  // The first probe checks the display even with nothing running, so that a
  // session without X hears at once why the keyboard mode cannot work.
  if (running.empty() && displayChecked.exchange(true)) return Error("no app found");
  auto dpy = platform::x11::OpenDisplay();
  if (!dpy) {
    static std::once_flag told;
    std::call_once(told, [&] {
      LOG("键盘模式不可用: 没有 X 显示 ({})。需要 X11 图形会话才能向演示程序发送翻页按键 "
          "(Wayland 或无图形界面的会话不支持)",
          dpy.error().message());
    });
    return Error::Wrap("no X display", dpy.error());
  }
  displayChecked = true;
  if (running.empty()) return Error("no app found");
  Display* d = dpy->get();
  const RunningApp* chosen = nullptr;
  uint64_t window = 0;
  for (const auto& r : running) {
    uint64_t w = findWindow(d, *r.app, r.pids);
    if (w == 0) continue;
    bool full = platform::x11::IsFullScreen(d, w);
    if (!chosen || full) {
      chosen = &r;
      window = w;
    }
    if (full) break;  // a slide show on screen beats a window that only shows a document
  }
  if (!chosen) return Error("no window of a presentation application");
  std::string line =
      fmt::format("[KeyboardPresenter] Detected: {} (键盘控制模式)\n", chosen->app->label);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return std::shared_ptr<Presenter>(
      std::make_shared<X11KeysPresenter>(*chosen->app, chosen->pids, window));
}

Error WaylandKeysPresenter::keystroke(std::string_view key, int64_t times) {
#if POLANVIK_WAYLAND_KEYS
  using platform::wayland::Key;
  if (key != "right" && key != "left") return Error::Format("unknown key: {}", key);
  if (auto e =
          platform::wayland::PressKey(key == "right" ? Key::Right : Key::Left, times, app_.classes))
    return Error::Wrap("keystroke error", e);
  return {};
#else
  (void)key, (void)times;
  return Error("keystroke error: built without libwayland-client");
#endif
}

Result<std::shared_ptr<Presenter>> TryDetectWaylandKeysPresenter() {
  auto running = runningLinuxApps();
  if (running.empty()) return Error("no app found");
#if POLANVIK_WAYLAND_KEYS
  if (auto e = platform::wayland::ReadyKeyboard()) {
    static std::once_flag told;
    std::call_once(told, [&] { LOG("键盘模式不可用: {}", e.message()); });
    return e;
  }
#else
  return Error("built without libwayland-client");
#endif
  const LinuxApp& app = *running.front().app;
  return announce(std::make_shared<WaylandKeysPresenter>(app), app);
}

Error PortalKeysPresenter::keystroke(std::string_view key, int64_t times) {
#if POLANVIK_PORTAL_KEYS
  using platform::portal::Key;
  if (key != "right" && key != "left") return Error::Format("unknown key: {}", key);
  if (auto e = platform::portal::PressKey(key == "right" ? Key::Right : Key::Left, times))
    return Error::Wrap("keystroke error", e);
  return {};
#else
  (void)key, (void)times;
  return Error("keystroke error: built without sd-bus (libsystemd)");
#endif
}

Result<std::shared_ptr<Presenter>> TryDetectPortalKeysPresenter() {
  auto running = runningLinuxApps();
  if (running.empty()) return Error("no app found");
#if POLANVIK_PORTAL_KEYS
  // Its own line when the answer is known; asking is not a failure to log.
  if (auto e = platform::portal::ReadyKeyboard()) return e;
#else
  static std::once_flag told;
  std::call_once(told, [] { LOG("键盘模式不可用: built without sd-bus (libsystemd)"); });
  return Error("built without sd-bus (libsystemd)");
#endif
  const LinuxApp& app = *running.front().app;
  return announce(std::make_shared<PortalKeysPresenter>(app), app);
}

}  // namespace polanvik::presenter
