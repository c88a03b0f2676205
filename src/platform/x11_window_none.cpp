// The build without X11: no display is ever there.
#include "platform/x11_window.h"

namespace polanvik::platform::x11 {

bool Built() { return false; }
Result<std::shared_ptr<Display>> OpenDisplay() { return Error("built without X11"); }
Error CheckConnection(Display*) { return {}; }
bool WindowManagerRuns(Display*) { return false; }
std::vector<uint64_t> ClientList(Display*) { return {}; }
pid_t WindowPid(Display*, uint64_t) { return 0; }
WmClass WindowClass(Display*, uint64_t) { return {}; }
bool IsFullScreen(Display*, uint64_t) { return false; }
uint64_t FindWindow(Display*, const std::vector<pid_t>&, const std::vector<std::string>&) {
  return 0;
}
uint64_t FindWindowAmong(Display*, const std::vector<uint64_t>&) { return 0; }
uint64_t ActiveWindow(Display*) { return 0; }
Result<RgbImage> CaptureWindow(Display*, uint64_t, int) { return Error("built without X11"); }
Error Activate(Display*, uint64_t, std::chrono::milliseconds) {
  return Error("built without X11");
}

}  // namespace polanvik::platform::x11
