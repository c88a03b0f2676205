#pragma once

// The keyboard presenter on X11: a presentation application found among the
// running processes, its window found through the window manager, brought to
// the front and sent arrow keys by XTest.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "presenter/keyboard_presenter.h"

namespace polanvik::presenter {

// A presentation application known by its process name.
struct LinuxApp {
  const char* process;               // the kernel's name of the process (/proc/<pid>/stat)
  const char* label;                 // the application name shown and listed by DebugProcesses
  std::vector<std::string> classes;  // WM_CLASS names of its windows
  // When set, on X11 only a window of its process with one of these WM_CLASS
  // classes, or a full-screen one, is a presentation: LibreOffice's one
  // process also shows its Start Center, Writer and the rest.
  std::vector<std::string> presentationClasses = {};
};
const std::vector<LinuxApp>& linuxApps();

struct RunningApp {
  const LinuxApp* app;
  std::vector<pid_t> pids;
};
// The known applications with live (not zombie) processes of this user under
// `procRoot`, in the order of linuxApps().
std::vector<RunningApp> runningLinuxApps(const std::string& procRoot = "/proc");

class X11KeysPresenter final : public KeyboardPresenter {
 public:
  X11KeysPresenter(const LinuxApp& app, std::vector<pid_t> pids, uint64_t window)
      : KeyboardPresenter(app.label), app_(app), pids_(std::move(pids)), window_(window) {}

  // Finds the window again (a slide show opens a window of its own), brings
  // it to the front and presses the key `times` times.
  Error keystroke(std::string_view key, int64_t times = 1) override;
  // Looked up again: a slide show opened since may have a window of its own.
  // The last window found when X cannot be asked.
  uint64_t WindowId() override;
  // The app's window as it is on screen, captured from X.
  PictureKind Pictures() override { return PictureKind::Screen; }
  std::string PictureSource() override { return "screen"; }
  Result<Picture> Capture(int width) override;

 private:
  const LinuxApp& app_;
  const std::vector<pid_t> pids_;
  std::atomic<uint64_t> window_;
};

// A running presentation application with a window on the X display. Without
// a display it logs once why keys cannot be sent.
Result<std::shared_ptr<Presenter>> TryDetectX11KeysPresenter();

// The keyboard presenter on wlroots compositors: the application found among
// the running processes, its window brought to the front where the compositor
// lists windows (by app id, as its WM_CLASS names on X11), arrow keys pressed
// through the compositor's virtual keyboard into the focused window.
class WaylandKeysPresenter final : public KeyboardPresenter {
 public:
  explicit WaylandKeysPresenter(const LinuxApp& app) : KeyboardPresenter(app.label), app_(app) {}
  Error keystroke(std::string_view key, int64_t times = 1) override;
  bool CanBlank() override { return false; }  // arrow keys only

 private:
  const LinuxApp& app_;
};

// A running presentation application and a compositor with the virtual
// keyboard. Without one it logs once why keys cannot be sent.
Result<std::shared_ptr<Presenter>> TryDetectWaylandKeysPresenter();

// The keyboard presenter on GNOME and KDE: arrow keys pressed through the
// desktop portal's remote desktop session into the focused window (the portal
// brings no window to the front).
class PortalKeysPresenter final : public KeyboardPresenter {
 public:
  explicit PortalKeysPresenter(const LinuxApp& app) : KeyboardPresenter(app.label) {}
  Error keystroke(std::string_view key, int64_t times = 1) override;
  bool CanBlank() override { return false; }  // arrow keys only
};

// A running presentation application and a remote desktop session the user
// allowed. The first call with an application running asks the portal in the
// background and fails until the user has answered.
Result<std::shared_ptr<Presenter>> TryDetectPortalKeysPresenter();

}  // namespace polanvik::presenter
