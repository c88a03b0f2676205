// Start-up and idle figures for the polanvik program, printed, never asserted:
//  1. time from spawning `polanvik -port 0` to the first HTTP answer, over
//     several runs (min / median / p90 / max);
//  2. resident memory and CPU of one instance left idle in demo mode, with a
//     per-thread breakdown of CPU time and wake-ups over the window.
// The program runs with POLANVIK_CLOUD_HOST=127.0.0.1:9 (nothing listens
// there) and a fake xdg-open first on PATH, so no browser opens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The process's own environment, walked by childEnvironment to build the child's.
extern char** environ;

namespace {

// Command-line settings. path is the URL path each start-up run requests, binary is used as a file
// path because spawnProgram does no PATH search, and startup and idle select which of the two
// benchmarks main runs.
struct Options {
  std::string binary = POLANVIK_BINARY;
  int runs = 20;
  int idleSeconds = 10;
  std::string path = "/nope";
  bool startup = true;
  bool idle = true;
};

// Converts a steady_clock duration to fractional milliseconds, so 1500 µs gives 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the program under test ---------------------------------------------------

struct Program {
  // Stays -1 until posix_spawn fills it in.
  pid_t pid = -1;
  int errFd = -1;    // the program's stderr (its log)
  std::string log;   // everything read from it so far
};

// A directory holding an xdg-open that does nothing.
std::string makeFakeOpenerDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable; on success it
  // holds the created directory's name.
  std::string tmpl = (fs::temp_directory_path() / "polanvik-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  fs::path script = fs::path(tmpl) / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  // owner_all sets read, write and execute for the owner only, which makes the script runnable
  // when xdg-open is looked up on PATH.
  fs::permissions(script, fs::perms::owner_all);
  return tmpl;
}

// Copies this process's environment minus PATH and POLANVIK_CLOUD_HOST, then appends both again.
// PATH gets fakeBin first so its xdg-open wins, with /usr/bin:/bin as the fallback when PATH is
// unset. The cloud host is pointed at the discard port on loopback.
std::vector<std::string> childEnvironment(const std::string& fakeBin) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PATH=") || v.starts_with("POLANVIK_CLOUD_HOST=")) continue;
    env.emplace_back(v);
  }
  env.push_back("PATH=" + fakeBin + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("POLANVIK_CLOUD_HOST=127.0.0.1:9");
  return env;
}

// Starts the binary with stdin and stdout on /dev/null and stderr on a pipe whose read end becomes
// errFd; any failure ends the benchmark with status 1.
Program spawnProgram(const Options& opt, const std::vector<std::string>& env) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto fd 2 below gives the child its
  // own copy without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string a0 = opt.binary, a1 = "-port", a2 = "0";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Program p;
  // posix_spawn, not posix_spawnp, so a0 is used as given; rc is an errno value rather than -1.
  int rc = posix_spawn(&p.pid, a0.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that read returns 0 once every holder of the child's stderr
  // has closed it, which is how readLog sees the log end.
  close(fds[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", a0.c_str(), std::strerror(rc));
    std::exit(1);
  }
  p.errFd = fds[0];
  return p;
}

// Waits up to `timeout` for log output and appends it; false once the log has ended.
bool readLog(Program& p, Clock::duration timeout) {
  pollfd pfd{p.errFd, POLLIN, 0};
  // Rounded up so a remaining wait under 1 ms still blocks for 1 ms instead of spinning with a
  // zero timeout.
  int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  // A timeout or a poll error counts as the log still being open; only read reports the end.
  if (poll(&pfd, 1, waitMs) <= 0) return true;
  char buf[4096];
  ssize_t n = read(p.errFd, buf, sizeof buf);
  // 0 means end of file and a negative value a read error; either way no more log is expected.
  if (n <= 0) return false;
  p.log.append(buf, static_cast<size_t>(n));
  return true;
}

// Reads the log until it contains `text`, or the deadline passes.
bool waitLog(Program& p, std::string_view text, Clock::time_point deadline) {
  while (p.log.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    // Each wait is capped at 50 ms, so the deadline is rechecked at least that often.
    if (!readLog(p, std::min<Clock::duration>(deadline - Clock::now(), 50ms))) return false;
  }
  return true;
}

// Returns the number that follows the marker the program logs once it listens. It parses only
// after the line's newline has arrived, so a half-written number is never read; atoi stops at the
// first non-digit.
std::optional<int> boundPort(const std::string& log) {
  static const std::string marker = "HTTP 服务器启动在 :";
  auto at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t end = log.find('\n', at);
  if (end == std::string::npos) return std::nullopt;  // the line is not complete yet
  return std::atoi(log.c_str() + at + marker.size());
}

// Sends SIGTERM and reaps the child, allowing 5 s before SIGKILL. The log keeps being drained
// meanwhile, so a child blocked writing to a full pipe can still finish. errFd is closed at the
// end.
void stopProgram(Program& p) {
  kill(p.pid, SIGTERM);
  auto deadline = Clock::now() + 5s;
  int status;
  while (waitpid(p.pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &status, 0);
      break;
    }
    readLog(p, 10ms);
  }
  close(p.errFd);
}

// One GET; the status code of the answer, or nothing when none came.
std::optional<int> httpGet(int port, const std::string& path) {
  // SOCK_CLOEXEC keeps this socket out of programs spawned later.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{2, 0};
  // Each recv waits at most 2 s, so a server that accepts but never answers cannot hang the loop.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<int> status;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a reset connection into an error instead of SIGPIPE; a short
    // send counts as no answer.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      size_t got = 0;
      // 12 bytes cover a status-line prefix such as "HTTP/1.1 200": the seven-byte version prefix,
      // the minor digit, a space and three status digits starting at offset 9.
      while (got < 12) {
        ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // atoi at buf + 9 reads the three digits and stops at the space that follows.
      if (got >= 12 && std::memcmp(buf, "HTTP/1.", 7) == 0) status = std::atoi(buf + 9);
    }
  }
  close(fd);
  return status;
}

// Per-thread figures from /proc/<pid>/task/<tid>; a later sample minus an earlier one gives the
// activity over a window.
struct ThreadSample {
  std::string name;
  long long runNs = 0;   // schedstat: time on a CPU
  long long waitNs = 0;  // schedstat: time runnable but waiting for a CPU
  long wakeups = 0;      // voluntary + involuntary context switches
};
// Declared here because startAndAnswer samples threads before the idle section defines this
// function.
std::map<int, ThreadSample> threadSamples(pid_t pid);

// Starts the program and waits for its first HTTP answer; times both steps.
struct Started {
  // On success the program is still running; the caller is the one that stops it.
  Program p;
  int port = 0;
  int status = 0;
  // Both are measured from just before the spawn: toLog until the port line is complete, toAnswer
  // until httpGet returns a status.
  Clock::duration toLog{}, toAnswer{};
  double cpuMs = 0;     // on a CPU until the first answer, all threads
  double queuedMs = 0;  // runnable but kept off a CPU, main thread
};

// Spawns the program, reads its log until the port line appears, then retries the GET every 500
// µs. One 15 s deadline from the spawn covers both phases. On either timeout, or when the log ends
// early, the program is stopped and nothing is returned.
std::optional<Started> startAndAnswer(const Options& opt, const std::vector<std::string>& env) {
  Started s;
  auto t0 = Clock::now();
  s.p = spawnProgram(opt, env);
  auto deadline = t0 + 15s;
  std::optional<int> port;
  while (!(port = boundPort(s.p.log))) {
    if (Clock::now() >= deadline || !readLog(s.p, 5ms)) {
      std::fprintf(stderr, "no port line in the log; log so far:\n%s\n", s.p.log.c_str());
      stopProgram(s.p);
      return std::nullopt;
    }
  }
  s.toLog = Clock::now() - t0;
  s.port = *port;
  for (;;) {
    if (auto status = httpGet(s.port, opt.path)) {
      s.toAnswer = Clock::now() - t0;
      s.status = *status;
      // Sampled right after the answer. cpuMs sums schedstat run time over every thread alive now,
      // while queuedMs takes the wait time of the thread whose tid equals the pid, the main
      // thread.
      for (auto& [tid, t] : threadSamples(s.p.pid)) {
        s.cpuMs += static_cast<double>(t.runNs) / 1e6;
        if (tid == s.p.pid) s.queuedMs = static_cast<double>(t.waitNs) / 1e6;
      }
      return s;
    }
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "no HTTP answer on port %d\n", s.port);
      stopProgram(s.p);
      return std::nullopt;
    }
    std::this_thread::sleep_for(500us);
  }
}

// ---- start-up -----------------------------------------------------------------

struct Summary {
  double min, median, p90, max;
};

// Sorts a copy and picks by nearest rank: with 20 values the median is the 10th and p90 the 18th;
// with one value all four results are that value. v must not be empty.
Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {  // nearest rank
    // The max with 1.0 keeps the rank at least 1, so i - 1 never underflows.
    size_t i = static_cast<size_t>(std::max(1.0, std::ceil(q * static_cast<double>(v.size()))));
    return v[i - 1];
  };
  return {v.front(), rank(0.5), rank(0.9), v.back()};
}

// Measures start-up opt.runs times with a fresh program each time; failed runs are skipped. All
// four vectors grow together, so checking toAnswer alone guards every summarize call.
void benchStartup(const Options& opt, const std::vector<std::string>& env) {
  std::vector<double> toLog, toAnswer, cpu, queued;
  int status = 0;
  for (int i = 0; i < opt.runs; ++i) {
    auto s = startAndAnswer(opt, env);
    if (!s) continue;
    toLog.push_back(ms(s->toLog));
    toAnswer.push_back(ms(s->toAnswer));
    cpu.push_back(s->cpuMs);
    queued.push_back(s->queuedMs);
    // Only the last successful run's status is printed.
    status = s->status;
    stopProgram(s->p);
  }
  if (toAnswer.empty()) {
    std::printf("start-up: no run answered\n");
    return;
  }
  auto a = summarize(toLog), b = summarize(toAnswer);
  std::printf("start-up over %zu runs (GET %s answered %d), ms:\n", toAnswer.size(),
              opt.path.c_str(), status);
  std::printf("  %-26s %8s %8s %8s %8s\n", "", "min", "median", "p90", "max");
  std::printf("  %-26s %8.1f %8.1f %8.1f %8.1f\n", "spawn -> port log line", a.min, a.median, a.p90,
              a.max);
  std::printf("  %-26s %8.1f %8.1f %8.1f %8.1f\n", "spawn -> first HTTP answer", b.min, b.median,
              b.p90, b.max);
  auto c = summarize(cpu), q = summarize(queued);
  std::printf("  %-26s %8.1f %8.1f %8.1f %8.1f\n", "CPU used until the answer", c.min, c.median,
              c.p90, c.max);
  std::printf("  %-26s %8.1f %8.1f %8.1f %8.1f\n", "main thread kept off CPU", q.min, q.median,
              q.p90, q.max);
  // Only the median of the first answer is judged against 50 ms.
  std::printf("  goal: first answer under 50 ms -> median %s\n",
              b.median < 50 ? "meets it" : "misses it");
  std::printf("FIGURE first_answer_ms %.1f\n", b.median);
}

// ---- idle ---------------------------------------------------------------------

std::string readFile(const fs::path& p) {
  // Reads the whole file into a string; a file that cannot be opened yields an empty string.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A "Name:  value" field of a /proc status file, as a number.
long statusField(const std::string& status, const std::string& name) {
  // Matches the name only at the start of a line, so one field's name inside another's is not
  // found. The +2 skips the newline and colon, and atol skips the blanks before the number.
  // Returns -1 when the field is absent, so text whose first line holds the field needs a newline
  // put in front.
  auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + name.size() + 2);
}

// Fields 14..17 of /proc/<pid>/stat: utime, stime, cutime, cstime (clock ticks).
struct Ticks {
  // All four are counts of clock ticks, divided by sysconf(_SC_CLK_TCK) to get seconds.
  long user = 0, sys = 0, childUser = 0, childSys = 0;
};

Ticks statTicks(const fs::path& statFile) {
  std::string s = readFile(statFile);
  // The last ')' ends the command name, which may hold spaces or parentheses; substr(close + 2)
  // skips ") " so the first word is field 3.
  auto close = s.rfind(')');  // the command name may hold spaces
  std::istringstream in(close == std::string::npos ? "" : s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  Ticks t;
  // Field n sits at f[n - 3], so utime (14) is f[11] and cstime (17) is f[14]; a shorter line
  // leaves all four at zero.
  if (f.size() > 14) {  // f[0] is field 3 (state)
    t.user = std::atol(f[11].c_str());
    t.sys = std::atol(f[12].c_str());
    t.childUser = std::atol(f[13].c_str());
    t.childSys = std::atol(f[14].c_str());
  }
  return t;
}

// One entry per thread id under /proc/<pid>/task; when the directory cannot be read, ec takes the
// error and the map comes back empty.
std::map<int, ThreadSample> threadSamples(pid_t pid) {
  std::map<int, ThreadSample> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    ThreadSample t;
    t.name = readFile(e.path() / "comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream sched(readFile(e.path() / "schedstat"));
    // schedstat begins with run time and then wait time, both in nanoseconds.
    sched >> t.runNs >> t.waitNs;
    std::string st = readFile(e.path() / "status");
    t.wakeups = statusField(st, "voluntary_ctxt_switches") + statusField(st, "nonvoluntary_ctxt_switches");
    // The directory's name is the thread id.
    out[std::atoi(e.path().filename().c_str())] = t;
  }
  return out;
}

// Resident kB per mapped file (anonymous mappings under their bracketed name
// or "(anonymous)"), largest first.
std::vector<std::pair<long, std::string>> residentByMapping(const fs::path& smaps) {
  // Rss kB summed per mapping name, so the many mappings of one library add up to one entry.
  std::map<std::string, long> kb;
  std::ifstream in(smaps);
  std::string name;
  for (std::string line; std::getline(in, line);) {
    // Each Rss line belongs to the latest header line. A header starts with a hex address range,
    // so its '-' comes before the first space. A field line such as "AnonHugePages: 0 kB" also
    // starts with a hex digit, but it has no '-', so find returns npos and the test fails.
    if (line.starts_with("Rss:")) {
      kb[name] += std::atol(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode;
      f >> range >> perms >> offset >> dev >> inode;
      // The rest of the line after the inode, with leading blanks skipped, is the path or
      // bracketed name; when it is empty the mapping is anonymous.
      std::getline(f >> std::ws, name);
      if (name.empty()) name = "(anonymous)";
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (auto& [n, k] : kb) out.emplace_back(k, n);
  // Sorting backwards puts the largest kB first; ties go by name in reverse order.
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Starts one instance, waits for the demo-mode line and lets it settle for 1 s. It then samples
// /proc before and after an idle window of opt.idleSeconds while draining the log, and prints the
// differences.
void benchIdle(const Options& opt, const std::vector<std::string>& env) {
  auto s = startAndAnswer(opt, env);
  if (!s) return;
  Program& p = s->p;
  // Let the first detection finish: demo mode is announced in the log.
  const std::string demoLine = "Demo 模式";
  // A missing line after 20 s only gets a note.
  if (!waitLog(p, demoLine, Clock::now() + 20s))
    std::printf("idle: no demo-mode line within 20 s; measuring anyway\n");
  // Draining one more second keeps the tail of start-up out of the window.
  auto settle = Clock::now() + 1s;
  while (Clock::now() < settle) readLog(p, settle - Clock::now());

  fs::path proc = fs::path("/proc") / std::to_string(p.pid);
  // Clock ticks per second for the stat times, so 25 ticks at 100 Hz are 0.25 s.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Marks where the window's log begins, for the line count at the end.
  size_t logBefore = p.log.size();
  Ticks t0 = statTicks(proc / "stat");
  auto th0 = threadSamples(p.pid);
  auto w0 = Clock::now();
  auto end = w0 + std::chrono::seconds(opt.idleSeconds);
  while (Clock::now() < end) readLog(p, end - Clock::now());
  // The measured wall time, not opt.idleSeconds, is the divisor for every percentage below.
  auto wall = std::chrono::duration<double>(Clock::now() - w0).count();
  Ticks t1 = statTicks(proc / "stat");
  auto th1 = threadSamples(p.pid);
  std::string status = readFile(proc / "status");

  // The process's own CPU seconds over the window; the children figure covers only children the
  // program has already reaped.
  double self = static_cast<double>((t1.user + t1.sys) - (t0.user + t0.sys)) / hz;
  double children =
      static_cast<double>((t1.childUser + t1.childSys) - (t0.childUser + t0.childSys)) / hz;
  long rss = statusField(status, "VmRSS"), hwm = statusField(status, "VmHWM");
  std::printf("idle in demo mode over %.1f s:\n", wall);
  std::printf("  VmRSS %.1f MB (anon %.1f, file %.1f), VmHWM %.1f MB, threads %ld\n", rss / 1024.0,
              statusField(status, "RssAnon") / 1024.0, statusField(status, "RssFile") / 1024.0,
              hwm / 1024.0, statusField(status, "Threads"));
  std::string rollup = readFile(proc / "smaps_rollup");
  auto mappings = residentByMapping(proc / "smaps");
  // smaps_rollup's first line is an address header; dropping it and putting a newline in front
  // lets statusField find Pss at a line start.
  std::printf("  Pss %.1f MB (resident pages shared with other processes counted in part); "
              "%zu mappings, largest:\n",
              statusField("\n" + rollup.substr(rollup.find('\n') + 1), "Pss") / 1024.0,
              mappings.size());
  for (size_t i = 0; i < mappings.size() && i < 8; ++i)
    std::printf("    %6.1f MB  %s\n", mappings[i].first / 1024.0, mappings[i].second.c_str());
  std::printf("  CPU of the process (utime+stime): %.0f ms = %.2f %%\n", self * 1000,
              100 * self / wall);
  long long threadNs = 0;  // finer than clock ticks, but blind to threads that came and went
  for (auto& [tid, b] : th1)
    if (th0.count(tid)) threadNs += b.runNs - th0[tid].runNs;
  std::printf("  CPU of the threads alive throughout (schedstat): %.1f ms = %.3f %%\n",
              static_cast<double>(threadNs) / 1e6, static_cast<double>(threadNs) / 1e7 / wall);
  std::printf("  CPU of its reaped children (cutime+cstime): %.0f ms = %.2f %%\n",
              children * 1000, 100 * children / wall);
  std::printf("FIGURE idle_pss_mb %.1f\nFIGURE idle_cpu_pct %.3f\nFIGURE idle_children_cpu_pct %.3f\n",
              statusField("\n" + rollup.substr(rollup.find('\n') + 1), "Pss") / 1024.0,
              100 * self / wall, 100 * children / wall);
  // The RSS goal compares VmRSS in kB with 10 × 1024. The CPU goal is judged once for the process
  // alone and once with its reaped children added.
  std::printf("  goal: RSS under 10 MB -> %s; CPU under 0.2 %% -> process %s, with children %s\n",
              rss < 10 * 1024 ? "meets it" : "misses it", 100 * self / wall < 0.2 ? "meets it" : "misses it",
              100 * (self + children) / wall < 0.2 ? "meets it" : "misses it");

  std::printf("  threads alive at either end of the window:\n");
  std::printf("    %7s  %-16s %10s %9s\n", "tid", "name", "cpu ms", "wake-ups");
  // The union of thread ids from both samples, kept in tid order by the map.
  std::map<int, bool> tids;
  for (auto& [tid, _] : th0) tids[tid] = true;
  for (auto& [tid, _] : th1) tids[tid] = true;
  for (auto& [tid, _] : tids) {
    // A side where the thread is missing reads as zeros, so a new thread shows all of its run time
    // so far.
    auto a = th0.count(tid) ? th0[tid] : ThreadSample{};
    auto b = th1.count(tid) ? th1[tid] : ThreadSample{};
    const char* note = !th0.count(tid) ? " (new)" : !th1.count(tid) ? " (ended)" : "";
    std::printf("    %7d  %-16s %10.2f %9ld%s\n", tid, (b.name.empty() ? a.name : b.name).c_str(),
                static_cast<double>(b.runNs - a.runNs) / 1e6, b.wakeups - a.wakeups, note);
  }
  // What the program logged while idle, with repeats counted.
  std::map<std::string, int> lines;
  std::istringstream in(p.log.substr(logBefore));
  for (std::string line; std::getline(in, line);) {
    // The message starts after the second space; a line with fewer than two spaces is counted
    // whole.
    auto msg = line.find(' ', line.find(' ') + 1);  // drop the date and time
    ++lines[msg == std::string::npos ? line : line.substr(msg + 1)];
  }
  std::printf("  log lines during the window: %zu kinds\n", lines.size());
  for (auto& [line, n] : lines) std::printf("    %3dx %s\n", n, line.c_str());
  stopProgram(p);
}

void usage() {
  std::fprintf(stderr,
               "usage: startup_bench [--binary PATH] [--runs N] [--idle-seconds S] [--path /p]\n"
               "                     [--startup-only | --idle-only]\n");
}

}  // namespace

// Parses flags, with --binary beating POLANVIK_BIN and POLANVIK_BIN beating the built-in default.
// It then runs the selected benchmarks between two load-average readings and removes the fake
// opener directory.
int main(int argc, char** argv) {
  Options opt;
  if (const char* b = std::getenv("POLANVIK_BIN")) opt.binary = b;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as this flag's value; a flag at the end with no value prints
    // usage and exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    // --runs and --idle-seconds are floored at 1, so 0 or non-numeric text becomes 1.
    if (a == "--binary") opt.binary = value();
    else if (a == "--runs") opt.runs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--idle-seconds") opt.idleSeconds = std::max(1, std::atoi(value().c_str()));
    else if (a == "--path") opt.path = value();
    else if (a == "--startup-only") opt.idle = false;
    else if (a == "--idle-only") opt.startup = false;
    else {
      usage();
      return 2;
    }
  }
  // Ignored so a write to a closed pipe or socket returns an error instead of ending the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  std::string fakeBin = makeFakeOpenerDir();
  auto env = childEnvironment(fakeBin);
  std::printf("program: %s\n", opt.binary.c_str());
  std::printf("load average at start: %s", readFile("/proc/loadavg").c_str());
  if (opt.startup) benchStartup(opt, env);
  if (opt.idle) benchIdle(opt, env);
  std::printf("load average at end: %s", readFile("/proc/loadavg").c_str());
  fs::remove_all(fakeBin);
  return 0;
}
