// A stand-in overlay program for tests and benchmarks: records what arrives on
// its standard input and ends at end of input.
//
//   overlay_recorder OUT            the raw bytes, written to OUT when input ends
//   overlay_recorder --detach OUT   the same, recorded by a process in a session
//                                   of its own, which outlives a SIGKILL sent to
//                                   the recorder's process group, so what was
//                                   written right before a kill can be checked;
//                                   it creates OUT.ready once it is out of reach;
//                                   the recorder itself lingers 5 s after input
//                                   ends, waiting for that kill
//   overlay_recorder --stamp OUT    each line prefixed with the CLOCK_MONOTONIC
//                                   time in nanoseconds at which it was read
//
// OUT appears only once input has ended (written to OUT.part, then renamed).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int record(const std::string& out, bool stamp) {
  std::string data;
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!stamp) {
      data.append(buf, n);
      continue;
    }
    int64_t t = nowNs();
    partial.append(buf, n);
    std::size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      data += std::to_string(t) + " " + partial.substr(0, nl + 1);
      partial.erase(0, nl + 1);
    }
  }
  data += partial;
  std::string part = out + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return 2;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(part.c_str(), out.c_str()) != 0) return 2;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool detach = false, stamp = false;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args[0] == "--detach")
      detach = true;
    else if (args[0] == "--stamp")
      stamp = true;
    else
      break;
    args.erase(args.begin());
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: overlay_recorder [--detach] [--stamp] OUT\n");
    return 2;
  }
  if (!detach) return record(args[0], stamp);
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    setsid();
    std::string ready = args[0] + ".ready";
    if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    _exit(record(args[0], stamp));
  }
  // Our copy of stdin would keep the pipe open after the recorder is killed.
  close(STDIN_FILENO);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The recorder ends at the end of input, which a controller's Close gives
  // right before its kill: stay a moment, so the kill is what ends this
  // process and not a race with it.
  sleep(5);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
