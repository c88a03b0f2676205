#pragma once

// Finding and raising top-level windows through the window manager's EWMH
// properties, on an open X display. Where the program is built without X11
// every call reports that X is unavailable.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

// Xlib's own spelling, so that this header needs no X headers.
typedef struct _XDisplay Display;

namespace polanvik::platform::x11 {

// False where the program was built without X11.
bool Built();

// The display named by DISPLAY, closed when the last holder drops it. The
// error says why there is none: "DISPLAY is not set", "cannot open X display
// \":5\"", "built without X11". X protocol errors (a window that vanished
// between two requests) are ignored process-wide instead of ending the program.
// An X server that goes away mid-call fails that call and every later one on
// this connection (see CheckConnection); drop it on the thread that used it, and
// open a new one for the next use.
Result<std::shared_ptr<Display>> OpenDisplay();

// "lost the connection to the X display" once the server of `dpy` went away.
Error CheckConnection(Display* dpy);

// Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK).
bool WindowManagerRuns(Display* dpy);
// The managed top-level windows (_NET_CLIENT_LIST), oldest first; empty
// without an EWMH window manager.
std::vector<uint64_t> ClientList(Display* dpy);
// The process that owns `window` (_NET_WM_PID), or 0 when it does not say.
pid_t WindowPid(Display* dpy, uint64_t window);

struct WmClass {
  std::string instance;  // res_name
  std::string cls;       // res_class
};
WmClass WindowClass(Display* dpy, uint64_t window);
// Whether _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN.
bool IsFullScreen(Display* dpy, uint64_t window);

// The client window of one of `pids`, or whose WM_CLASS instance or class
// equals one of `classes` (ignoring case): a full-screen one first, else the
// one mapped last. Without a window manager the mapped top-level windows are
// searched instead. 0 when none qualifies.
uint64_t FindWindow(Display* dpy, const std::vector<pid_t>& pids,
                    const std::vector<std::string>& classes);
// The same choice among `windows` only (an application's own list of the
// windows it shows something in).
uint64_t FindWindowAmong(Display* dpy, const std::vector<uint64_t>& windows);

// An RGB picture, three bytes a pixel, rows top to bottom.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// What `window` shows on screen, scaled to `width` pixels wide (its own
// aspect ratio; each pixel the average of the ones it covers). An error when
// the window is gone or not mapped, or its visual is not true colour.
Result<RgbImage> CaptureWindow(Display* dpy, uint64_t window, int width);

// The window the window manager calls active (_NET_ACTIVE_WINDOW), or 0.
uint64_t ActiveWindow(Display* dpy);
// Asks the window manager to activate `window` (a _NET_ACTIVE_WINDOW client
// message) unless it is active already, and waits up to `wait` for it to
// become the active window. An error when it did not: the window manager
// refused, or there is none.
Error Activate(Display* dpy, uint64_t window,
               std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

}  // namespace polanvik::platform::x11
