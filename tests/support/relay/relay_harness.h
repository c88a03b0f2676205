#pragma once

// Test side of the relay stand-in: makes the test CA and runs relay.mjs as a
// child process, reading its JSON events and writing its commands.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../sys_portable.h"

extern char** environ;

namespace polanvik::relaytest {

using Json = nlohmann::json;

// Whether event `e` has `key` equal to `want`. Events differ in their keys, and
// a const operator[] on a missing key reads freed memory.
inline bool Is(const Json& e, const char* key, const Json& want) {
  auto it = e.find(key);
  return it != e.end() && *it == want;
}

inline std::string RelayScriptDir() {
  return std::string(POLANVIK_SOURCE_DIR) + "/tests/support/relay";
}

// Runs a program to its end; true when it exited with status 0.
inline bool RunToEnd(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh directory holding ca.pem and the stand-in's certificates.
inline std::string MakeTestCA() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/relay-ca-XXXXXX";
  if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  if (!RunToEnd({"sh", RelayScriptDir() + "/make-test-ca.sh", dir}))
    throw std::runtime_error("make-test-ca.sh failed");
  return dir;
}

class RelayProcess {
 public:
  explicit RelayProcess(const std::string& certDir, const std::string& host = "127.0.0.1") {
    int in[2], out[2];
    if (testsys::pipeCloexec(in) != 0 || testsys::pipeCloexec(out) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {
        "node", RelayScriptDir() + "/relay.mjs", "--dir", certDir, "--host", host};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("cannot start node");
    }
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { readEvents(); });
    auto listening = WaitEvent([](const Json& e) { return Is(e, "event", "listening"); },
                               std::chrono::seconds(20));
    if (!listening) {
      stop();
      throw std::runtime_error("relay stand-in did not start");
    }
    port_ = (*listening)["port"].get<int>();
  }

  ~RelayProcess() { stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Stops the stand-in without closing anything, as a relay behind a dead
  // link would look: connections stay open and nothing comes back. Commands
  // wait until Resume.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

 private:
  void stop() {
    kill(pid_, SIGCONT);
    close(stdin_);  // the stand-in exits when its stdin closes
    int status;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    reader_.join();
    close(stdout_);
  }

 public:
  int port() const { return port_; }
  std::string endpoint() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/api/ws"; }

  // Sends a command and waits until the stand-in has carried it out.
  void Command(Json cmd) {
    int id;
    {
      std::lock_guard lk(mu_);
      id = ++lastId_;
    }
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("cannot write to the relay stand-in");
    auto done = WaitEvent(
        [id](const Json& e) {
          return (Is(e, "event", "done") || Is(e, "event", "failed")) && Is(e, "id", id);
        },
        std::chrono::seconds(10));
    if (!done || (*done)["event"] != "done")
      throw std::runtime_error("relay command failed: " + cmd.dump());
  }

  // Sends `data` to the desktop as if the phone had sent it.
  void SendToDesktop(const std::string& data, bool binary = false) {
    Command({{"cmd", "send"}, {"data", data}, {"binary", binary}});
  }
  void SetMode(const std::string& mode) { Command({{"cmd", "mode"}, {"mode", mode}}); }

  // Waits up to `timeout` until `done` holds for the events so far.
  bool WaitEvents(const std::function<bool(const std::vector<Json>&)>& done,
                  std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return done(events_); });
  }

  // The first event (from `from` on) that matches, waiting up to `timeout`.
  std::optional<Json> WaitEvent(const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds timeout, size_t from = 0) {
    std::optional<Json> found;
    WaitEvents(
        [&](const std::vector<Json>& events) {
          for (size_t i = from; i < events.size(); ++i)
            if (match(events[i])) {
              found = events[i];
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

  // Waits for the next message the desktop sends after event index `from`.
  std::optional<Json> WaitDesktopMessage(size_t from, std::chrono::milliseconds timeout) {
    return WaitEvent(
        [](const Json& e) { return Is(e, "event", "message") && Is(e, "role", "desktop"); },
        timeout, from);
  }

  std::vector<Json> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  size_t EventCount() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // The frames the desktop sent, in order.
  std::vector<std::string> DesktopFrames(size_t from = 0) const {
    std::vector<std::string> frames;
    std::lock_guard lk(mu_);
    for (size_t i = from; i < events_.size(); ++i)
      if (Is(events_[i], "event", "message") && Is(events_[i], "role", "desktop"))
        frames.push_back(events_[i].value("data", ""));
    return frames;
  }

 private:
  void readEvents() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, n);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        Json e = Json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        if (e.is_discarded()) continue;
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  int lastId_ = 0;
};

}  // namespace polanvik::relaytest
