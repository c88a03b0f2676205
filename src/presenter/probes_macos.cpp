#include "presenter/probes.h"

namespace polanvik::presenter {

std::vector<Probe> PlatformProbes() {
  return {
      {"applescript", "AppleScript 模式", true, NewPresenter},
      {"keyboard", "键盘模式", false, TryDetectKeyboardPresenter},
  };
}

}  // namespace polanvik::presenter
