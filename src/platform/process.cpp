#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/event.h>
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace polanvik::platform {
namespace {

// Spawns share it; HoldSpawns takes it alone.
std::shared_mutex& spawnMutex() {
  static std::shared_mutex mu;
  return mu;
}

using Clock = std::chrono::steady_clock;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment of the child: ours, with `overrides` replacing or adding keys.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, size_t> keyIndex;
  std::vector<std::string> env;
  auto put = [&](const std::string& entry) {
    std::string key = entry.substr(0, entry.find('='));
    auto it = keyIndex.find(key);
    if (it != keyIndex.end()) {
      env[it->second] = entry;
    } else {
      keyIndex.emplace(key, env.size());
      env.push_back(entry);
    }
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& entry : overrides) put(entry);
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attributes and file actions so every exit path frees them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    // Own process group, so a kill reaches whatever the child starts; a clean
    // signal state, whatever the calling thread had blocked or ignored.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only the descriptors set up here survive
#endif
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void devNull(int target, int mode) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
  }

  // Starts argv[0] (looked up on PATH); returns the pid or an error in Go's words.
  Result<pid_t> spawn(const std::vector<std::string>& argvIn,
                      const std::vector<std::string>& envIn) {
    if (argvIn.empty() || argvIn[0].empty()) return Error("exec: no command");
    // A name with a slash is started as it is, so exec reports what is wrong with it.
    std::string path = argvIn[0].find('/') != std::string::npos ? argvIn[0] : LookPath(argvIn[0]);
    if (path.empty())
      return Error::Format("exec: \"{}\": executable file not found in $PATH", argvIn[0]);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors another library opened without O_CLOEXEC (sockets) stay with us.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    std::vector<std::string> argvCopy = argvIn;
    std::vector<std::string> envCopy = childEnvironment(envIn);
    auto argv = cStrings(argvCopy);
    auto envp = cStrings(envCopy);
    pid_t pid = -1;
    // glibc reaps the short-lived child itself when exec fails, so an error here
    // leaves no zombie behind; macOS creates no process at all.
    int rc;
    {
      // posix_spawn returns once the child has exec'd (or failed to), so no
      // child of ours holds a copy of a descriptor beyond this block.
      std::shared_lock lock(spawnMutex());
      rc = ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), envp.data());
    }
    if (rc != 0) return Error::Format("fork/exec {}: {}", path, errnoText(rc));
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

bool makePipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  // macOS has no pipe2; posix_spawn's CLOEXEC_DEFAULT closes the gap in the
  // children we start.
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

void fillStatus(int status, RunResult& result) {
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
}

int waitForPid(pid_t pid, int options) {
  int status = 0;
  while (::waitpid(pid, &status, options) < 0 && errno == EINTR) {
  }
  return status;
}

enum class EndWait { ended, deadlinePassed, unavailable };

// Waits until the child has ended, leaving it unreaped so that its pid cannot
// be reused while a kill may still be aimed at it. A child that is merely
// stopped keeps this waiting. No deadline: wait as long as it takes.
EndWait awaitEnd(pid_t pid, std::optional<Clock::time_point> deadline) {
  auto msLeft = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  };
#if defined(__linux__)
#ifdef SYS_pidfd_open
  // A pidfd turns readable when the child ends, so no napping.
  if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&fd, 1, msLeft())) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return rc == 0 ? EndWait::deadlinePassed : EndWait::ended;
  }
#endif
  if (deadline) return EndWait::unavailable;
  // Linux reports only the end for WEXITED (stops need WSTOPPED).
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  return EndWait::ended;
#elif defined(__APPLE__)
  // Darwin's waitid also returns for a stopped child; the process event filter
  // fires on the end only and does not reap. Registering fails (ESRCH) once
  // the child has already ended.
  int kq = ::kqueue();
  if (kq < 0) return EndWait::unavailable;
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  EndWait outcome = EndWait::ended;
  if (::kevent(kq, &change, 1, nullptr, 0, nullptr) == 0) {
    struct kevent got;
    int rc;
    do {
      int ms = msLeft();
      timespec ts{ms / 1000, (ms % 1000) * 1000000L};
      rc = ::kevent(kq, nullptr, 0, &got, 1, deadline ? &ts : nullptr);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) outcome = EndWait::deadlinePassed;
  } else if (errno != ESRCH) {
    outcome = EndWait::unavailable;
  }
  ::close(kq);
  return outcome;
#else
#error "no way to wait for a child's end without reaping it on this platform"
#endif
}

// Reaps `pid` if it ends before `deadline` (a child may close its output and
// run on). The child has usually just closed its pipes by exiting, so the
// first naps are short.
bool reapedBy(pid_t pid, Clock::time_point deadline, RunResult& result) {
  switch (awaitEnd(pid, deadline)) {
    case EndWait::ended:
      fillStatus(waitForPid(pid, 0), result);
      return true;
    case EndWait::deadlinePassed:
      return false;
    case EndWait::unavailable:
      break;
  }
  auto nap = std::chrono::microseconds(50);
  while (true) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == pid || got < 0) {
      if (got == pid) fillStatus(status, result);
      return true;
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
    nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(10));
  }
}

// Reaps an ended child without blocking; false when it is not waitable yet.
bool reapNow(pid_t pid, RunResult& result) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  if (got == pid) fillStatus(status, result);
  return true;  // reaped, or not ours to reap any more (ECHILD)
}

// Reads both pipes to their end or to the deadline. Returns false when the
// deadline passed first.
bool drain(int& outFd, int& errFd, std::string& out, std::string& err,
           std::optional<Clock::time_point> deadline) {
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeoutMs = static_cast<int>(left.count()) + 1;
    }
    int rc = ::poll(fds, n, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return true;  // nothing sensible left to read; the caller reaps
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      bool isOut = fds[i].fd == outFd;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (isOut ? out : err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(isOut ? outFd : errFd);
      }
    }
  }
  return true;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::unique_lock<std::shared_mutex> HoldSpawns() { return std::unique_lock(spawnMutex()); }

std::string ExitText(const RunResult& result) {
  if (result.termSignal != 0) return "signal: " + lowerFirst(::strsignal(result.termSignal));
  return fmt::format("exit status {}", result.exitCode);
}

Result<RunResult> Run(const RunOptions& options) {
  int outPipe[2], errPipe[2] = {-1, -1};
  if (!makePipe(outPipe)) return Error::Format("pipe: {}", errnoText(errno));
  if (!options.combineOutput && !makePipe(errPipe)) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Error::Format("pipe: {}", errnoText(e));
  }
  SpawnSetup setup;
  setup.devNull(0, O_RDONLY);
  setup.dup(outPipe[1], 1);
  setup.dup(options.combineOutput ? outPipe[1] : errPipe[1], 2);
  auto pid = setup.spawn(options.argv, options.env);
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  int outFd = outPipe[0], errFd = errPipe[0];
  if (!pid) {
    closeFd(outFd);
    closeFd(errFd);
    return pid.error();
  }

  RunResult result;
  std::optional<Clock::time_point> deadline;
  if (options.timeout.count() > 0) deadline = Clock::now() + options.timeout;
  if (!drain(outFd, errFd, result.out, result.err, deadline)) {
    ::kill(-*pid, SIGKILL);
    result.timedOut = true;
  }
  // After a kill, whatever escaped the group may still hold the pipes open:
  // stop reading rather than wait for it.
  closeFd(outFd);
  closeFd(errFd);
  bool reaped = false;
  if (deadline && !result.timedOut) {
    reaped = reapedBy(*pid, *deadline, result);
    if (!reaped) {
      ::kill(-*pid, SIGKILL);
      result.timedOut = true;
    }
  }
  if (!reaped) fillStatus(waitForPid(*pid, 0), result);
  return result;
}

Result<std::unique_ptr<Child>> Child::Start(const StartOptions& options) {
  int inPipe[2] = {-1, -1};
  if (options.stdinPipe && !makePipe(inPipe)) return Error::Format("pipe: {}", errnoText(errno));
  int outPipe[2] = {-1, -1};
  if (options.stdoutPipe && !makePipe(outPipe)) {
    int err = errno;
    closeFd(inPipe[0]);
    closeFd(inPipe[1]);
    return Error::Format("pipe: {}", errnoText(err));
  }
  int errPipe[2] = {-1, -1};
  if (options.stderrPipe && !makePipe(errPipe)) {
    int err = errno;
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1]}) closeFd(*fd);
    return Error::Format("pipe: {}", errnoText(err));
  }
  SpawnSetup setup;
  if (options.stdinPipe) {
    setup.dup(inPipe[0], 0);
  } else {
    setup.devNull(0, O_RDONLY);
  }
  if (options.stdoutPipe) {
    setup.dup(outPipe[1], 1);
  } else {
    setup.devNull(1, O_WRONLY);
  }
  if (options.stderrPipe) {
    setup.dup(errPipe[1], 2);
  } else {
    setup.devNull(2, O_WRONLY);
  }
  auto pid = setup.spawn(options.argv, options.env);
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (!pid) {
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return pid.error();
  }
  return std::unique_ptr<Child>(new Child(*pid, inPipe[1], outPipe[0], errPipe[0]));
}

Child::~Child() {
  CloseStdin();
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  // A child that outlives its owner would be left behind for good.
  if (!reaped) {
    Kill();
    Wait();
  }
  {
    std::lock_guard lock(stdoutMu_);
    closeFd(stdoutFd_);
  }
  std::lock_guard lock(stderrMu_);
  closeFd(stderrFd_);
}

namespace {

// The next line from `fd`. `maxLine` 0: whole lines only, of any length; else
// the first `maxLine` bytes of a longer line (the rest dropped), and an
// unfinished last line at the end of output.
Result<std::string> readLine(int fd, Child::LineBuffer& buf, std::chrono::milliseconds timeout,
                             size_t maxLine) {
  std::string& pending = buf.pending;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (buf.dropping) {
      auto nl = pending.find('\n');
      pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
      buf.dropping = nl == std::string::npos;
    }
    if (!buf.dropping) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos && (maxLine == 0 || nl <= maxLine)) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      if (maxLine > 0 && pending.size() >= maxLine) {
        std::string piece = pending.substr(0, maxLine);
        pending.erase(0, maxLine);
        buf.dropping = true;
        return piece;
      }
    }
    if (fd < 0) return Error("read from child: no output pipe");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error("read from child: timed out");
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::Format("read from child: {}", errnoText(errno));
    }
    if (rc == 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::Format("read from child: {}", errnoText(errno));
    }
    if (n == 0) {
      if (maxLine > 0 && !pending.empty() && !buf.dropping) return std::exchange(pending, {});
      return Error("read from child: end of output");
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  std::lock_guard lock(stdoutMu_);
  return readLine(stdoutFd_, out_, timeout, 0);
}

Result<std::string> Child::ReadErrorLine(std::chrono::milliseconds timeout, size_t maxLine) {
  std::lock_guard lock(stderrMu_);
  return readLine(stderrFd_, err_, timeout, maxLine);
}

Error Child::Write(std::string_view data) {
  std::lock_guard lock(stdinMu_);
  if (stdinFd_ < 0) return Error("write to child: stdin closed");
  while (!data.empty()) {
    ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Format("write to child: {}", errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<bool> Child::TryWrite(std::string_view data) {
  if (data.size() > PIPE_BUF) return Error("write to child: more than PIPE_BUF bytes at once");
  std::unique_lock lock(stdinMu_, std::try_to_lock);
  if (!lock) return false;  // a Write, perhaps blocked on a full pipe
  if (stdinFd_ < 0) return Error("write to child: stdin closed");
  // A pipe that polls writable has room for PIPE_BUF bytes, and writes of up
  // to that size are atomic: this write neither blocks nor tears.
  pollfd p{stdinFd_, POLLOUT, 0};
  int ready;
  do ready = ::poll(&p, 1, 0);
  while (ready < 0 && errno == EINTR);
  if (ready < 0) return Error::Format("write to child: {}", errnoText(errno));
  if (ready == 0) return false;
  for (;;) {
    ssize_t n = ::write(stdinFd_, data.data(), data.size());
    if (n >= 0) return true;
    if (errno != EINTR) return Error::Format("write to child: {}", errnoText(errno));
  }
}

void Child::CloseStdin() {
  std::lock_guard lock(stdinMu_);
  closeFd(stdinFd_);
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  // reaped_ is set under this lock before the pid is released, so the group id
  // can never belong to a stranger here.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

RunResult Child::Wait() {
  std::unique_lock lock(mu_);
  while (!reaped_) {
    // One caller waits on the system; the others wait for its result.
    if (waiting_) {
      waitDone_.wait(lock);
      continue;
    }
    waiting_ = true;
    lock.unlock();
    // No lock across the blocking wait, so Kill never waits for the child.
    // Where no end can be awaited, the reap below is retried every millisecond.
    (void)awaitEnd(pid_, std::nullopt);
    lock.lock();
    waiting_ = false;
    if (reapNow(pid_, status_)) {
      reaped_ = true;
    } else {
      // Not waitable yet (the exit event can come first): try again shortly.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    waitDone_.notify_all();
  }
  return status_;
}

}  // namespace polanvik::platform
