/*
 * Runs a task body and logs any exception escaping it, including non-standard ones, instead of
 * letting it end the thread.
 */
#include "util/task.h"

#include <exception>

#include "util/log.h"

namespace polanvik {

void recoverPanic(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LOG("[PANIC] {} recovered: {}", name, e.what());
  } catch (...) {
    LOG("[PANIC] {} recovered: {}", name, "unknown exception");
  }
}

}  // namespace polanvik
