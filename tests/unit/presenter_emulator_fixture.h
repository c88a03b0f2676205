#pragma once

// A fixture that puts the osascript emulator first on PATH with a fresh state
// file and script log, and starts stand-in processes ("Keynote", "PowerPoint",
// "wpsoffice": renamed copies of sleep) for the real `pgrep -i`.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "proc_children.h"

namespace polanvik::presenter::testing {

namespace fs = std::filesystem;
using nlohmann::json;

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("polanvik-presenter-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(fs::path(POLANVIK_SOURCE_DIR) / "tests/support/osascript",
                       dir_ / "bin/osascript");
    oldPath_ = getenv("PATH");
    setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    setenv("OSASCRIPT_STATE", (dir_ / "state.json").c_str(), 1);
    setenv("OSASCRIPT_LOG", (dir_ / "scripts.log").c_str(), 1);
    writeState(json{{"apps", json::object()}});
  }

  void TearDown() override {
    standIns_.clear();  // kills and reaps them
    EXPECT_TRUE(childrenOf(getpid()).empty()) << "a child process was left behind";
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("OSASCRIPT_STATE");
    unsetenv("OSASCRIPT_LOG");
    fs::remove_all(dir_);
  }

  void writeState(const json& state) { std::ofstream(dir_ / "state.json") << state.dump(); }
  json readState() { return json::parse(std::ifstream(dir_ / "state.json")); }

  // A presentation of `titles.size()` slides; notes are "notes N" unless given.
  static json deck(std::vector<std::string> titles, int current = 1, bool playing = false) {
    json slides = json::array();
    for (size_t i = 0; i < titles.size(); ++i)
      slides.push_back({{"title", titles[i]}, {"notes", "notes " + std::to_string(i + 1)}});
    return {{"slides", slides}, {"current", current}, {"playing", playing}};
  }

  // Every script the emulator received, in order.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "scripts.log");
    for (std::string line; std::getline(f, line);)
      out.push_back(json::parse(line).get<std::string>());
    return out;
  }

  // Starts a process that `pgrep -i` sees under `name` until the test ends.
  void standIn(const std::string& name) {
    fs::path exe = dir_ / name;
    if (!fs::exists(exe)) fs::copy_file(platform::LookPath("sleep"), exe);
    auto child = platform::Child::Start({.argv = {exe.string(), "1000"}, .stdinPipe = false});
    ASSERT_TRUE(child.ok()) << child.error().message();
    standIns_.push_back(std::move(*child));
  }

  // Children other than the stand-ins.
  std::vector<pid_t> scriptChildren() {
    std::vector<pid_t> out;
    for (pid_t pid : childrenOf(getpid())) {
      bool standIn = false;
      for (auto& s : standIns_) standIn |= s->pid() == pid;
      if (!standIn) out.push_back(pid);
    }
    return out;
  }

  fs::path dir_;
  std::string oldPath_;
  std::vector<std::unique_ptr<platform::Child>> standIns_;
};

}  // namespace polanvik::presenter::testing
