// Laser overlay figures:
//  1. latency from Move() to the line being read by the program: a recorder
//     child stamps each line as it reads it; 10,000 moves at 1,000 per second;
//  2. CPU time of the X11 overlay program (and of the X server) while it
//     receives 120 moves per second under Xvfb, for 10 seconds.
// Prints figures; never fails on speed.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace polanvik;

namespace {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100 * v.size())) - 1);
  return v[i];
}

bool waitFor(const fs::path& p, seconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends 10,000 moves, one per millisecond, then matches each stamped line to its send time and
// prints p50, p99 and max.
int moveLatency(const fs::path& dir) {
  constexpr int kMoves = 10000;
  fs::path out = dir / "stamps";
  platform::StartOptions cmd;
  cmd.argv = {OVERLAY_RECORDER, "--detach", "--stamp", out.string()};
  auto overlay = overlay::NewProcessOverlay(cmd);
  if (!overlay.ok()) {
    std::fprintf(stderr, "start recorder: %s\n", overlay.error().message().c_str());
    return 1;
  }
  // A recorder that never signals ready fails the benchmark after 20 s.
  if (!waitFor(out.string() + ".ready", 20s)) return 1;
  std::vector<int64_t> sent(kMoves);
  auto next = steady_clock::now();
  for (int i = 0; i < kMoves; ++i) {
    std::this_thread::sleep_until(next);
    // Moves follow a fixed 1 ms schedule, so the run lasts about 10 s, however long each Move
    // takes.
    next += 1ms;
    sent[i] = monotonicNs();
    // The move's number travels as its x coordinate.
    (*overlay)->Move(i, 0.5);
  }
  (*overlay)->Close();
  if (!waitFor(out, 60s)) {
    std::fprintf(stderr, "the recorder wrote nothing\n");
    return 1;
  }
  std::ifstream in(out);
  std::string line;
  std::vector<double> micros;
  while (std::getline(in, line)) {
    long long at = 0;
    int i = -1;
    // The line carries x with four decimals, so move 42 reads as "42.0000" and %d takes 42.
    if (std::sscanf(line.c_str(), "%lld move %d.0000", &at, &i) != 2 || i < 0 || i >= kMoves)
      continue;
    micros.push_back((at - sent[i]) / 1000.0);
  }
  if (micros.empty()) return 1;
  std::printf("Move() to line read by the child, %zu of %d moves at 1000/s:\n", micros.size(),
              kMoves);
  std::printf("  p50 %.1f us   p99 %.1f us   max %.1f us\n", percentile(micros, 50),
              percentile(micros, 99), percentile(micros, 100));
  return 0;
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may itself contain spaces or parentheses, so parsing starts
  // after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return NAN;
  // Skips ") " so the first token read is field 3, the process state.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Per proc(5), fields 14 and 15 are utime and stime, counted in clock ticks.
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // Ticks are divided by sysconf(_SC_CLK_TCK) to give seconds; a stat file with no ')' gives NAN
  // instead.
  return (utime + stime) / sysconf(_SC_CLK_TCK);
}

#ifdef __linux__
int overlayCpu() {
  int number = 0;
  // Takes the first display from :90 that has neither a lock file nor a socket; if all are taken,
  // the loop ends at 300 and :300 is used.
  for (number = 90; number < 300; ++number)
    if (!fs::exists("/tmp/.X" + std::to_string(number) + "-lock") &&
        !fs::exists("/tmp/.X11-unix/X" + std::to_string(number)))
      break;
  std::string display = ":" + std::to_string(number);
  auto xvfb = platform::Child::Start(
      {.argv = {"Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
       .stdinPipe = false});
  // Without Xvfb the CPU figure is skipped and the run still counts as a success.
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb: %s (skipping the CPU figure)\n", xvfb.error().message().c_str());
    return 0;
  }
  // The display's Unix socket appearing is taken as the X server being ready.
  if (!waitFor("/tmp/.X11-unix/X" + std::to_string(number), 20s)) {
    std::fprintf(stderr, "Xvfb did not come up\n");
    return 1;
  }
  auto program = platform::Child::Start({.argv = {OVERLAY_PROGRAM}, .env = {"DISPLAY=" + display}});
  if (!program.ok()) {
    std::fprintf(stderr, "overlay program: %s\n", program.error().message().c_str());
    return 1;
  }
  constexpr int kRate = 120, kSeconds = 10;
  (*program)->Write("show 0.5 0.5\n");
  // Half a second after "show" lets the program's startup drawing fall outside the measured CPU
  // time.
  std::this_thread::sleep_for(500ms);
  double programStart = cpuSeconds((*program)->pid());
  double serverStart = cpuSeconds((*xvfb)->pid());
  auto began = steady_clock::now();
  auto next = began;
  for (int i = 0; i < kRate * kSeconds; ++i) {
    std::this_thread::sleep_until(next);
    next += microseconds(1000000 / kRate);
    // Moves the point around a circle of radius 0.3 about the centre, with a step of 0.05 radians,
    // so one lap takes about 126 moves, or just over a second.
    double a = i * 0.05;
    char line[64];
    std::snprintf(line, sizeof line, "move %.4f %.4f\n", 0.5 + 0.3 * std::cos(a),
                  0.5 + 0.3 * std::sin(a));
    (*program)->Write(line);
  }
  // The 200 ms wait lets the last moves be drawn, and it counts in the wall time.
  std::this_thread::sleep_for(200ms);
  double wall = duration<double>(steady_clock::now() - began).count();
  double programCpu = cpuSeconds((*program)->pid()) - programStart;
  double serverCpu = cpuSeconds((*xvfb)->pid()) - serverStart;
  std::printf("X11 overlay program at %d moves/s for %ds on a 1920x1080 Xvfb:\n", kRate, kSeconds);
  // CPU seconds over wall seconds, as a percentage of one core: for example, 0.15 s over 10.2 s
  // prints 1.47%.
  std::printf("  overlay program %.2f%% of one core, X server %.2f%%\n", 100 * programCpu / wall,
              100 * serverCpu / wall);
  (*program)->Write("quit\n");
  (*program)->Wait();
  (*xvfb)->Kill();
  (*xvfb)->Wait();
  return 0;
}
#else
int overlayCpu() { return 0; }  // the X11 program is built on Linux only
#endif

}  // namespace

int main() {
  char tmpl[] = "/tmp/overlay-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in the template, so each run gets its own directory.
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  int status = moveLatency(dir);
  // The CPU figure runs only if the latency part succeeded, and the directory is removed either
  // way.
  if (status == 0) status = overlayCpu();
  fs::remove_all(dir);
  return status;
}
