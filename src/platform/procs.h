#pragma once

// This user's running processes, read from /proc (Linux only: elsewhere the
// lists are empty). Presenters find the applications they drive here.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace polanvik::platform {

struct OwnProcess {
  pid_t pid = 0;
  std::string name;  // the kernel's name (/proc/<pid>/stat): at most 15 bytes
};

// The live processes (zombies and dead ones left out) that belong to this
// user, by ascending pid. Another user's process is never driven: keys and
// UNO calls to it would act with that user's rights.
std::vector<OwnProcess> OwnProcesses(const std::string& procRoot = "/proc");

// Whether `pid` is still a live process of this user named `name`.
bool OwnProcessRunning(pid_t pid, std::string_view name, const std::string& procRoot = "/proc");

// What reaching a process of this user needs: its executable's path, its
// arguments and its environment ("KEY=VALUE"); empty when it has ended.
std::string ProcessExe(pid_t pid, const std::string& procRoot = "/proc");
std::vector<std::string> ProcessArgs(pid_t pid, const std::string& procRoot = "/proc");
std::vector<std::string> ProcessEnv(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace polanvik::platform
