#pragma once

// A long-lived helper program spoken to by one JSON object a line each way:
// each request carries an "id" that its reply repeats; a line without one is
// an event ("event": name). A child that cannot run says why in a "fatal"
// event before it ends. Calls wait for their own reply up to a deadline; a
// child that lets one pass is killed, and the next Start runs a fresh one.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "util/error.h"

namespace polanvik::platform {

class JsonLinesChild {
 public:
  using json = nlohmann::json;
  using Clock = std::chrono::steady_clock;

  // How a child ended by itself (not by Stop, nor killed for a missed deadline).
  struct Ended {
    std::string how;            // "exit status 127", "signal: aborted"
    std::string lastErrorLine;  // its last non-blank stderr line, or empty
  };
  // The longest stderr line kept, in bytes: a longer one keeps its start.
  static constexpr size_t kMaxErrorLine = 240;

  // `name` starts the errors ("polanvik-uno ended"); `onEvent` runs on the
  // reader thread with every event line, `onEnded` there once when the child
  // ended by itself.
  JsonLinesChild(std::string name, std::function<void(const json&)> onEvent,
                 std::function<void(const Ended&)> onEnded = {});
  ~JsonLinesChild();
  JsonLinesChild(const JsonLinesChild&) = delete;
  JsonLinesChild& operator=(const JsonLinesChild&) = delete;

  // Starts `argv` with `env` ("KEY=VALUE") added to the environment, ending a
  // child that runs still.
  Error Start(const std::vector<std::string>& argv, std::vector<std::string> env = {});
  // Ends the child and its reader; Running() is false afterwards.
  void Stop();
  bool Running() const;
  // The child's last non-blank stderr line so far (control characters and
  // broken UTF-8 replaced, at most kMaxErrorLine bytes), or empty.
  std::string LastErrorLine() const;

  // Sends `request` with a fresh "id" and returns the reply that repeats it.
  // Fails when the child has ended (with what its fatal event said), or with
  // TimedOut() when the deadline passed: the child has then been stopped.
  // Not for two callers at once.
  Result<json> Call(json request, Clock::time_point deadline);

  // The error a call returns when its deadline passed.
  static const Error& TimedOut();

 private:
  void readLoop(Child* child);
  void readErrors(Child* child);

  const std::string name_;
  const std::function<void(const json&)> onEvent_;
  const std::function<void(const Ended&)> onEnded_;
  std::unique_ptr<Child> child_;  // changed only by Start and Stop
  std::thread reader_;
  std::thread errorReader_;

  mutable std::mutex mu_;  // everything below
  std::condition_variable replied_;
  std::map<int64_t, json> replies_;
  int64_t nextId_ = 1;
  bool dead_ = true;
  bool stopping_ = false;   // Stop is ending the child: no onEnded
  bool errorsDone_ = true;  // the stderr reader has seen the end
  std::condition_variable errorsEnded_;
  std::string fatal_;
  std::string lastError_;
};

}  // namespace polanvik::platform
