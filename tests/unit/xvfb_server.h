#pragma once

// A private Xvfb for a unit test: the display number is ours once the
// server's lock file names our process (another server may take a
// free-looking number first, and ours then ends).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"

namespace polanvik::test_support {

class XvfbServer {
 public:
  // Null when Xvfb is missing or no display number could be had.
  static std::unique_ptr<XvfbServer> Start(const std::string& screen) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    if (platform::LookPath("Xvfb").empty()) return nullptr;
    for (int number = 100 + ::getpid() % 400, tries = 0; tries < 20; ++number, ++tries) {
      const std::string n = std::to_string(number);
      if (fs::exists("/tmp/.X" + n + "-lock")) continue;
      auto started = platform::Child::Start(
          {.argv = {"Xvfb", ":" + n, "-screen", "0", screen, "-nolisten", "tcp"},
           .stdinPipe = false});
      if (!started.ok()) return nullptr;
      const pid_t pid = (*started)->pid();
      auto lockNamesUs = [&] {
        std::ifstream lock("/tmp/.X" + n + "-lock");
        long owner = 0;
        return (lock >> owner) && owner == pid && fs::exists("/tmp/.X11-unix/X" + n);
      };
      for (auto until = std::chrono::steady_clock::now() + 5s;
           !lockNamesUs() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      if (lockNamesUs())
        return std::unique_ptr<XvfbServer>(new XvfbServer(":" + n, std::move(*started)));
      (*started)->Kill();
      (*started)->Wait();
    }
    return nullptr;
  }
  ~XvfbServer() {
    child_->Kill();
    child_->Wait();
  }
  const std::string& display() const { return display_; }

 private:
  XvfbServer(std::string display, std::unique_ptr<platform::Child> child)
      : display_(std::move(display)), child_(std::move(child)) {}
  std::string display_;
  std::unique_ptr<platform::Child> child_;
};

}  // namespace polanvik::test_support
