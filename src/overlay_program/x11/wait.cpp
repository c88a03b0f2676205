#include "wait.h"

#include <poll.h>

#include <cerrno>

namespace polanvik::overlay_program {

Ready WaitForXOrInput(Display* dpy, int inputFd, int timeoutMs) {
  // Already read by Xlib: poll would sleep on a socket that has nothing more.
  if (XEventsQueued(dpy, QueuedAlready) > 0) return Ready::X;
  for (;;) {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {inputFd, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::Failed;
    if (n == 0) return Ready::Timeout;
    if (fds[0].revents != 0) return Ready::X;
    return Ready::Input;
  }
}

}  // namespace polanvik::overlay_program
