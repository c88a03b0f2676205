#include <fmt/format.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/session.h"
#include "presenter/linux_keys.h"
#include "presenter/presenter.h"

namespace polanvik::presenter {
namespace {

// The AppleScript probes take part wherever an osascript is on PATH (the test
// stand-in on this platform); without one they step aside at once.
std::function<Result<std::shared_ptr<Presenter>>()> withOsascript(
    Result<std::shared_ptr<Presenter>> (*probe)()) {
  return [probe]() -> Result<std::shared_ptr<Presenter>> {
    if (platform::LookPath("osascript").empty()) return Error("no osascript");
    return probe();
  };
}

// A key probe takes part only in a session whose keys go its way.
std::function<Result<std::shared_ptr<Presenter>>()> forKeys(
    platform::KeysBackend keys, Result<std::shared_ptr<Presenter>> (*probe)()) {
  return [keys, probe]() -> Result<std::shared_ptr<Presenter>> {
    if (platform::CurrentSession().keys != keys) return Error("other keys in this session");
    return probe();
  };
}

}  // namespace

std::vector<Probe> PlatformProbes() {
  return {
      {"uno", "UNO 模式", true, NewUnoPresenter},
      {"applescript", "AppleScript 模式", true, withOsascript(NewPresenter)},
      {"keyboard", "键盘模式", false, withOsascript(TryDetectKeyboardPresenter)},
      {"x11-keys", "键盘模式", false,
       forKeys(platform::KeysBackend::XTest, TryDetectX11KeysPresenter)},
      {"wayland-keys", "键盘模式", false,
       forKeys(platform::KeysBackend::VirtualKeyboard, TryDetectWaylandKeysPresenter)},
      {"portal-keys", "键盘模式", false,
       forKeys(platform::KeysBackend::Portal, TryDetectPortalKeysPresenter)},
  };
}

std::string platformDebugProcesses() {
  auto running = runningLinuxApps();
  std::string out;
  for (const auto& app : linuxApps()) {
    bool yes = std::any_of(running.begin(), running.end(),
                           [&](const RunningApp& r) { return r.app == &app; });
    if (!out.empty()) out += ",";
    out += fmt::format("\"{}\":\"{}\"", app.label, yes ? "YES" : "no");
  }
  return out;
}

}  // namespace polanvik::presenter
