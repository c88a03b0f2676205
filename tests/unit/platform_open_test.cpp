/*
 * Checks OpenWithDefaultHandler by putting a shell-script xdg-open first on PATH. The script
 * records what it received, or its pid, into a file that the test polls. The fixture gives each
 * run a pid-named temporary directory and restores PATH afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/sys_portable.h"
#include "platform/open.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using polanvik::platform::OpenWithDefaultHandler;

namespace {

// Puts a directory of stand-in programs in front of PATH for one test.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("polanvik-open-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    oldPath_ = getenv("PATH");
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void standIn(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body << "\n";
    // owner_all makes the script executable, as PATH lookup requires.
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(OpenTest, HandsTheTargetToXdgOpenAsOneArgument) {
  auto record = dir_ / "args";
  // Each argument is wrapped in brackets, so one pair proves the target arrived as a single
  // argument. Writing to a .tmp file and then renaming it keeps the poller from reading a
  // half-written record.
  standIn("xdg-open", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + record.string() +
                          ".tmp'; mv '" + record.string() + ".tmp' '" + record.string() + "'");
  setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  // The ampersand, the command substitution and the space would all be split or expanded if the
  // target passed through a shell.
  std::string target = "http://127.0.0.1:18421/?a=1&b=$(x) y";
  ASSERT_TRUE(OpenWithDefaultHandler(target).ok());
  std::string got;
  for (int i = 0; i < 1000 && got.empty(); ++i) {
    std::ifstream f(record);
    std::getline(f, got);
    if (got.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, "[" + target + "]");
}

TEST_F(OpenTest, MissingHandlerIsAnError) {
  // Only the empty directory is on PATH, so no xdg-open can be found.
  setenv("PATH", dir_.c_str(), 1);
  auto err = OpenWithDefaultHandler("http://127.0.0.1:1");
  EXPECT_EQ(err.message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST_F(OpenTest, ReturnsWhileTheHandlerRunsAndReapsItLater) {
  auto pidFile = dir_ / "pid";
  standIn("xdg-open", "echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() +
                          ".tmp' '" + pidFile.string() + "'; exec sleep 1000");
  setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  ASSERT_TRUE(OpenWithDefaultHandler("file:///tmp").ok());
  pid_t handler = 0;
  for (int i = 0; i < 1000 && handler <= 0; ++i) {
    std::ifstream f(pidFile);
    f >> handler;
    if (handler <= 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(handler, 0);
  EXPECT_EQ(kill(handler, 0), 0);  // still running: we did not wait for it
  kill(handler, SIGKILL);
  // The background reaper collects it: no zombie stays behind.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    // processState returns 0 only once the process is fully gone, so a zombie left unreaped would
    // fail this loop.
    gone = polanvik::testsys::processState(handler) == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
