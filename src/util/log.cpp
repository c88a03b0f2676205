/*
 * Sets up the shared stderr logger and the immediate exit that the fatal log macro uses.
 */
#include "util/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdio>

namespace polanvik::log {

void Setup() {
  auto logger = spdlog::stderr_logger_mt("polanvik");
  logger->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v");
  logger->set_level(spdlog::level::trace);
  // Flushing after every line means no log line is lost at exit.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

void FlushAndExit(int status) {
  spdlog::default_logger_raw()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace polanvik::log
