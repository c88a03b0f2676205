#pragma once

// Waiting on the X connection and another input together. Xlib reads events
// off the socket inside calls that are not about events (XFlush among them),
// so the socket alone does not tell whether an event is waiting.
#include <X11/Xlib.h>

namespace polanvik::overlay_program {

enum class Ready { X, Input, Timeout, Failed };

// X when an event is queued or the X connection has data, else Input when
// `inputFd` is readable (or at its end), else Timeout after `timeoutMs`
// (negative: no limit). Failed on an error of poll other than EINTR.
Ready WaitForXOrInput(Display* dpy, int inputFd, int timeoutMs);

}  // namespace polanvik::overlay_program
