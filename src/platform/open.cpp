#include "platform/open.h"

#include <thread>

#include "platform/process.h"

namespace polanvik::platform {

Error OpenWithDefaultHandler(const std::string& target) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  auto child = Child::Start({.argv = {opener, target}, .env = {}, .stdinPipe = false});
  if (!child) return child.error();
  // The handler may take its time (xdg-open waits for some browsers); reap it
  // in the background so it never becomes a zombie.
  std::thread([c = std::move(child.value())] { c->Wait(); }).detach();
  return {};
}

}  // namespace polanvik::platform
