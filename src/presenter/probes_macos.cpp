/*
 * Lists the macOS presenter probes, AppleScript first and keyboard second.
 */
#include "presenter/keyboard_presenter.h"
#include "presenter/presenter.h"

namespace polanvik::presenter {

std::vector<Probe> PlatformProbes() {
  return {
      {"applescript", "AppleScript 模式", true, NewPresenter},
      {"keyboard", "键盘模式", false, TryDetectKeyboardPresenter},
  };
}

// macOS adds no process details to the debug text.
std::string platformDebugProcesses() { return ""; }

}  // namespace polanvik::presenter
