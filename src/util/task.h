#pragma once

#include <functional>
#include <string>

namespace polanvik {

// Runs a background task's body; whatever escapes it is logged as
// "[PANIC] <name> recovered: <what>" and the task ends there, the process runs on.
void recoverPanic(const std::string& name, const std::function<void()>& body);

}  // namespace polanvik
