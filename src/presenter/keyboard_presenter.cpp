#include "presenter/keyboard_presenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/process.h"
#include "presenter/osascript.h"

namespace polanvik::presenter {
namespace {

using namespace std::chrono_literals;

struct ProcessProbe {
  const char* processName;
  const char* label;  // application name for detection, key for DebugProcesses
};
constexpr ProcessProbe kDetectProbes[] = {
    {"PowerPoint", "Microsoft PowerPoint"}, {"Keynote", "Keynote"}, {"wpsoffice", "wpsoffice"}};
constexpr ProcessProbe kDebugProbes[] = {
    {"PowerPoint", "PowerPoint"}, {"Keynote", "Keynote"}, {"wpsoffice", "WPS/金山"}};

constexpr std::string_view kKeystrokeTemplate =
    "\n\t\ttell application \"%s\" to activate\n\t\tdelay 0.1\n\t\ttell application \"System "
    "Events\"\n\t\t\tkey code %d\n\t\tend tell\n\t";

constexpr std::string_view kRepeatedKeystrokeTemplate =
    "\n\t\ttell application \"%s\" to activate\n\t\tdelay 0.1\n\t\ttell application \"System "
    "Events\"\n\t\t\trepeat %n times\n\t\t\t\tkey code %d\n\t\t\tend repeat\n\t\tend tell\n\t";

// A run of keys gets time for each of them on top of the usual deadline.
constexpr std::chrono::milliseconds kPerKey{10};

constexpr std::string_view kModeSuffix = " (键盘模式)";

int keyCode(std::string_view key) {
  if (key == "right") return 124;
  if (key == "left") return 123;
  if (key == "b") return 11;
  if (key == "w") return 13;
  return -1;
}

std::string trimEnd(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\n\r\v\f");
  return std::string(end == std::string_view::npos ? "" : text.substr(0, end + 1));
}

}  // namespace

std::string keystrokeScript(std::string_view appName, int code) {
  return fill(fill(kKeystrokeTemplate, "%d", std::to_string(code)), "%s", appName);
}

std::string repeatedKeystrokeScript(std::string_view appName, int code, int64_t times) {
  return fill(fill(fill(kRepeatedKeystrokeTemplate, "%d", std::to_string(code)), "%n",
                   std::to_string(times)),
              "%s", appName);
}

bool appIsRunning(const std::string& name) { return isProcessRunning(name); }

std::string detectAnyPresentationApp() {
  for (const auto& probe : kDetectProbes)
    if (appIsRunning(probe.processName)) return probe.label;
  return "";
}

Error verifyKeyboardApp(const std::string& name) {
  std::string script = fmt::format("tell application \"{}\" to return name", name);
  auto run = platform::Run({.argv = {"osascript", "-e", script}, .timeout = 5s});
  if (run && run->timedOut) return Error("verify test timed out");
  if (!run || !run->success()) return Error::Format("cannot communicate with {}", name);
  return {};
}

Error KeyboardPresenter::keystroke(std::string_view key, int64_t times) {
  int code = keyCode(key);
  if (code < 0) return Error::Format("unknown key: {}", key);
  std::string script =
      times == 1 ? keystrokeScript(appName_, code) : repeatedKeystrokeScript(appName_, code, times);
  auto run = platform::Run({.argv = {"osascript", "-e", script},
                            .timeout = kScriptTimeout + kPerKey * (times - 1),
                            .combineOutput = true});
  if (!run) return Error::Format("keystroke error: {} (output: )", run.error().message());
  if (run->timedOut) return Error("keystroke timeout");
  if (!run->success())
    return Error::Format("keystroke error: {} (output: {})", platform::ExitText(*run),
                         trimEnd(run->out));
  return {};
}

std::string KeyboardPresenter::GetAppName() { return appName_ + std::string(kModeSuffix); }

Result<std::string> KeyboardPresenter::GetNotes(int64_t) {
  return std::string("键盘控制模式：不支持读取备注");
}

Result<std::string> KeyboardPresenter::GetSlideTitle(int64_t) { return std::string(); }

// The application is walked there key by key from where the counter says it
// is; the counter moves by the keys pressed. A negative index is ignored, as
// the demo presenter ignores an index outside its deck.
Error KeyboardPresenter::GoToSlide(int64_t index) {
  if (index < 0) return {};
  int64_t from = currentSlide_.load();
  int64_t keys = std::min(index > from ? index - from : from - index, kMaxGotoKeys);
  if (keys == 0) return {};
  bool forward = index > from;
  if (auto err = keystroke(forward ? "right" : "left", keys)) return err;
  currentSlide_ += forward ? keys : -keys;
  return {};
}

Error KeyboardPresenter::NextSlide() {
  if (auto err = keystroke("right")) return err;
  // No upper bound: the slide count is unknown. The slide poll then tells the
  // phone about the forward move.
  ++currentSlide_;
  return {};
}

Error KeyboardPresenter::PrevSlide() {
  if (auto err = keystroke("left")) return err;
  int64_t cur = currentSlide_.load();
  while (cur > 0 && !currentSlide_.compare_exchange_weak(cur, cur - 1)) {
  }
  return {};
}

Error toggleBlank(BlankMode& shown, BlankMode want,
                  const std::function<Error(std::string_view key)>& press) {
  auto keyOf = [](BlankMode m) { return m == BlankMode::Black ? "b" : "w"; };
  if (shown == want) return {};
  if (shown != BlankMode::None) {
    if (auto err = press(keyOf(shown))) return err;
    shown = BlankMode::None;
  }
  if (want != BlankMode::None) {
    if (auto err = press(keyOf(want))) return err;
    shown = want;
  }
  return {};
}

// Okular's presentation has no blank screen; the others take b and w.
bool KeyboardPresenter::CanBlank() { return appName_ != "Okular"; }

Error KeyboardPresenter::Blank(BlankMode mode) {
  if (!CanBlank()) return Presenter::Blank(mode);
  std::lock_guard lock(blankMu_);
  return toggleBlank(blank_, mode, [this](std::string_view key) { return keystroke(key); });
}

Result<State> KeyboardPresenter::Start() {
  return State{0, totalSlides_, GetAppName(), "", "键盘控制模式：仅支持翻页，不支持备注读取"};
}

Result<std::shared_ptr<Presenter>> TryDetectKeyboardPresenter() {
  std::string name = detectAnyPresentationApp();
  if (name.empty()) return Error("no app found");
  if (auto err = verifyKeyboardApp(name)) return err;
  std::string line = fmt::format("[KeyboardPresenter] Detected: {} (键盘控制模式)\n", name);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return std::shared_ptr<Presenter>(std::make_shared<KeyboardPresenter>(name));
}

std::string DebugProcesses() {
  std::string out = "{";
  for (const auto& probe : kDebugProbes) {
    if (out.size() > 1) out += ",";
    out +=
        fmt::format("\"{}\":\"{}\"", probe.label, appIsRunning(probe.processName) ? "YES" : "no");
  }
  std::string more = platformDebugProcesses();
  if (!more.empty()) out += "," + more;
  return out + "}";
}

}  // namespace polanvik::presenter
