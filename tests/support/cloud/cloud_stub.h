#pragma once

// Test fixture side of tests/support/cloud/server.mjs: makes a test CA, starts
// the HTTPS stand-in under node, and lets a test choose what each path answers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../sys_portable.h"

extern char** environ;

namespace polanvik::testing {

class CloudStub {
 public:
  // `sourceDir` is the repository root.
  explicit CloudStub(const std::string& sourceDir) {
    char tmpl[] = "/tmp/polanvik-cloud-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::string support = sourceDir + "/tests/support/cloud";
    runOrThrow({"/bin/sh", support + "/make-test-ca.sh", dir_});
    // Written before node starts, so the server finds a routes file from its first request.
    SetRoutes("{}");

    int fds[2];
    // Close-on-exec keeps the pipe's original descriptors out of the child; the child only gets
    // the read end as stdin via dup2.
    if (testsys::pipeCloexec(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::string script = support + "/server.mjs";
    char* argv[] = {const_cast<char*>("node"), script.data(), dir_.data(), nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    stdin_ = fds[1];
    if (rc != 0) throw std::runtime_error("cannot start node");

    // The stand-in writes its port once it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for up to 30 seconds. An empty or not-yet-written port file reads as empty
    // and the loop retries.
    while (port_.empty()) {
      std::ifstream in(dir_ + "/port");
      std::getline(in, port_);
      if (!port_.empty()) break;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("stand-in did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~CloudStub() {
    if (stdin_ >= 0) close(stdin_);  // the stand-in ends when its stdin closes
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  CloudStub(const CloudStub&) = delete;
  CloudStub& operator=(const CloudStub&) = delete;

  // See server.mjs for the form.
  void SetRoutes(const std::string& json) {
    std::string tmp = dir_ + "/routes.json.tmp";
    std::ofstream(tmp) << json;
    // The file is replaced by a rename within one directory, so the server reads either the old
    // routes or the new ones, never a half-written file.
    std::filesystem::rename(tmp, dir_ + "/routes.json");
  }

  // "GET /path" lines, one per request so far.
  std::string Requests() const {
    std::ifstream in(dir_ + "/requests.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void ClearRequests() { std::filesystem::remove(dir_ + "/requests.log"); }

  std::string Host() const { return "127.0.0.1:" + port_; }
  std::string URL(const std::string& path) const { return "https://" + Host() + path; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  const std::string& Dir() const { return dir_; }

 private:
  // Uses posix_spawn without a path search, so args[0] must be a path; args must hold at least two
  // entries because args[1] names the failure.
  static void runOrThrow(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot run " + args[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(args[1] + " failed");
  }

  std::string dir_;
  std::string port_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace polanvik::testing
