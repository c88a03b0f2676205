#pragma once

// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS file.cpp:LINE: message". Log through these macros only;
// they carry the file and line of the call.
#include <spdlog/spdlog.h>

#define LOG(...) SPDLOG_INFO(__VA_ARGS__)
// Logs the line, then ends the process with exit status 1.
#define LOG_FATAL(...)                     \
  do {                                     \
    SPDLOG_CRITICAL(__VA_ARGS__);          \
    ::polanvik::log::FlushAndExit(1);      \
  } while (0)

namespace polanvik::log {

// Installs the stderr logger with the fixed line format. Call first thing in main.
void Setup();

// Flushes the log and ends the process at once, without static destructors
// (other threads may still be running).
[[noreturn]] void FlushAndExit(int status);

}  // namespace polanvik::log
