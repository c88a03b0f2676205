#pragma once

// System helpers for the unit tests and the stand-ins they start, on Linux
// (/proc, pipe2) and on macOS (sysctl, libproc, /dev/fd).
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

namespace polanvik::testsys {

// A pipe whose both ends are closed on exec.
inline int pipeCloexec(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

inline size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Descriptors open in this process (plus the one that lists them).
inline size_t openFdCount() {
#if defined(__linux__)
  return countEntries("/proc/self/fd");
#else
  return countEntries("/dev/fd");
#endif
}

// Threads of this process.
inline size_t threadCount() {
#if defined(__linux__)
  return countEntries("/proc/self/task");
#elif defined(__APPLE__)
  proc_taskinfo info{};
  int n = ::proc_pidinfo(::getpid(), PROC_PIDTASKINFO, 0, &info, sizeof info);
  return n == static_cast<int>(sizeof info) ? static_cast<size_t>(info.pti_threadnum) : 0;
#else
#error "no thread count on this platform"
#endif
}

// The state letter of a process ('R', 'S', 'T' stopped, 'Z' zombie, ...), or 0
// when there is no such process.
inline char processState(pid_t pid) {
#if defined(__linux__)
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return 0;
  switch (info.kp_proc.p_stat) {
    case SSTOP:
      return 'T';
    case SZOMB:
      return 'Z';
    case SRUN:
      return 'R';
    default:
      return 'S';
  }
#else
#error "no process state on this platform"
#endif
}

// Pids (zombies included) whose parent is `parent`.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> kids;
#if defined(__linux__)
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return kids;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent) kids.push_back(pid);
  }
  ::closedir(d);
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return kids;
  std::vector<kinfo_proc> procs(size / sizeof(kinfo_proc) + 16);  // room for a few new ones
  size = procs.size() * sizeof(kinfo_proc);
  if (::sysctl(mib, 3, procs.data(), &size, nullptr, 0) != 0) return kids;
  procs.resize(size / sizeof(kinfo_proc));
  for (const auto& p : procs)
    if (p.kp_eproc.e_ppid == parent) kids.push_back(p.kp_proc.p_pid);
#else
#error "no process list on this platform"
#endif
  return kids;
}

}  // namespace polanvik::testsys
