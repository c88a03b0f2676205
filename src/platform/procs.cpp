#include "platform/procs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace polanvik::platform {

#ifdef __linux__
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string procDir(const std::string& root, pid_t pid) { return root + "/" + std::to_string(pid); }

// Name of a live process from its stat line "pid (name) S ...": the name may
// itself hold spaces and parentheses, so it ends at the last ')'.
std::optional<std::string> liveName(const std::string& dir) {
  std::ifstream in(dir + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= line.size())
    return std::nullopt;
  char state = line[close + 2];
  if (state == 'Z' || state == 'X') return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// The kernel gives a process's folder its owner's uid.
bool ours(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

}  // namespace

std::vector<OwnProcess> OwnProcesses(const std::string& procRoot) {
  std::vector<OwnProcess> out;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (!allDigits(e->d_name)) continue;
    std::string path = procRoot + "/" + e->d_name;
    // A process that ended since the listing has no stat any more.
    auto name = liveName(path);
    if (!name || !ours(path)) continue;
    out.push_back({static_cast<pid_t>(std::stol(e->d_name)), std::move(*name)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

bool OwnProcessRunning(pid_t pid, std::string_view name, const std::string& procRoot) {
  std::string dir = procDir(procRoot, pid);
  auto live = liveName(dir);
  return live && *live == name && ours(dir);
}

std::string ProcessExe(pid_t pid, const std::string& procRoot) {
  char exe[4096];
  ssize_t n = ::readlink((procDir(procRoot, pid) + "/exe").c_str(), exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
}

std::vector<std::string> ProcessArgs(pid_t pid, const std::string& procRoot) {
  return splitNul(readFile(procDir(procRoot, pid) + "/cmdline"));
}

std::vector<std::string> ProcessEnv(pid_t pid, const std::string& procRoot) {
  return splitNul(readFile(procDir(procRoot, pid) + "/environ"));
}

#else
// No /proc to read: the applications found through it run on Linux only.
std::vector<OwnProcess> OwnProcesses(const std::string&) { return {}; }
bool OwnProcessRunning(pid_t, std::string_view, const std::string&) { return false; }
std::string ProcessExe(pid_t, const std::string&) { return ""; }
std::vector<std::string> ProcessArgs(pid_t, const std::string&) { return {}; }
std::vector<std::string> ProcessEnv(pid_t, const std::string&) { return {}; }
#endif

}  // namespace polanvik::platform
