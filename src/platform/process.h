#pragma once

// Child processes by argument vector (posix_spawnp, never a shell). Each child
// gets its own process group, so a deadline kill reaches its grandchildren too;
// every child is reaped, also when exec fails.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace polanvik::platform {

struct RunOptions {
  std::vector<std::string> argv{};       // argv[0] is looked up on PATH
  std::chrono::milliseconds timeout{0};  // 0: no deadline
  bool combineOutput = false;            // stderr into the same stream as stdout
  std::vector<std::string> env{};        // "KEY=VALUE" added to (or replacing in) the environment
};

struct RunResult {
  int exitCode = -1;      // exit status when the child exited, else -1
  int termSignal = 0;     // signal that ended the child, else 0
  bool timedOut = false;  // the deadline passed and the group was killed with SIGKILL
  std::string out;        // standard output (both streams with combineOutput)
  std::string err;        // standard error (empty with combineOutput)
  bool success() const { return exitCode == 0 && !timedOut; }
};

// Runs a program to its end (or its deadline) and captures its output. The
// error is set only when the program could not be started at all, e.g.
// "exec: \"osascript\": executable file not found in $PATH". Without a
// deadline it also waits for whatever inherited the program's output.
Result<RunResult> Run(const RunOptions& options);

struct StartOptions {
  std::vector<std::string> argv{};
  std::vector<std::string> env{};  // "KEY=VALUE" added to (or replacing in) the environment
  bool stdinPipe = true;           // else the null device
  bool stdoutPipe = false;         // else the null device; read with ReadLine
  bool stderrPipe = false;         // else the null device; read with ReadErrorLine
};

// A long-lived child: its standard input is a pipe owned by this object.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const StartOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `data` to the child's stdin; an error when the pipe is closed
  // or broken (SIGPIPE is ignored process-wide).
  Error Write(std::string_view data);
  // Writes `data` (at most PIPE_BUF bytes, so all or nothing) only when that
  // cannot block: true when written, false when the pipe is full or another
  // write is under way (nothing written); an error as for Write.
  Result<bool> TryWrite(std::string_view data);
  // Closes the stdin pipe; later calls do nothing.
  void CloseStdin();
  // The next line of the child's stdout (without its newline) once one is
  // whole, waiting at most `timeout`. Errors: "read from child: timed out",
  // "read from child: end of output". One reader at a time.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // The same for the child's stderr, where a line longer than `maxLine` bytes
  // (> 0) comes as its first `maxLine` bytes, the rest dropped, and an
  // unfinished last line at the end of output: a child's diagnostics are
  // kept, not trusted.
  Result<std::string> ReadErrorLine(std::chrono::milliseconds timeout, size_t maxLine);
  // SIGKILL to the child's process group (no effect once reaped).
  void Kill();
  // Blocks until the child ends and reaps it; later calls return the same result.
  // A stopped child is not an ended one. Callable from several threads at once.
  // exitCode/termSignal are set; out/err stay empty.
  RunResult Wait();

  // What was read of a stream past the last line returned.
  struct LineBuffer {
    std::string pending;
    bool dropping = false;  // the rest of a line cut short is being dropped
  };

 private:
  Child(pid_t pid, int stdinFd, int stdoutFd, int stderrFd)
      : pid_(pid), stdinFd_(stdinFd), stdoutFd_(stdoutFd), stderrFd_(stderrFd) {}
  pid_t pid_;
  std::mutex mu_;       // reaped_, status_ and waiting_; never held across a blocking wait
  std::mutex stdinMu_;  // stdinFd_; a blocked Write holds it, never mu_
  int stdinFd_;
  std::mutex stdoutMu_;  // stdoutFd_ and out_
  int stdoutFd_;
  LineBuffer out_;
  std::mutex stderrMu_;  // stderrFd_ and err_
  int stderrFd_;
  LineBuffer err_;
  bool reaped_ = false;
  RunResult status_;
  bool waiting_ = false;  // a Wait is blocked on the system for the child's end
  std::condition_variable waitDone_;
};

// The path a program would be started from (`name` itself when it holds a
// "/"), or empty when `name` is not found on PATH.
std::string LookPath(const std::string& name);

// Held while a program that this process will start is open for writing: no
// child is started meanwhile, so none inherits the descriptor between its fork
// and its exec, which would make starting the program fail with "text file busy".
std::unique_lock<std::shared_mutex> HoldSpawns();

// How a finished child ended, in Go's words: "exit status 1", "signal: killed".
std::string ExitText(const RunResult& result);

}  // namespace polanvik::platform
