// Cost of presenter reads through the osascript emulator, against the floor
// of spawning the emulator directly with the same arguments; and the wall time
// of Start on a 100-slide deck (count, position, title and notes of one slide). Prints figures
// only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "presenter/macos_presenter.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using polanvik::presenter::kKeynoteScripts;
using polanvik::presenter::macOSPresenter;

extern char** environ;

namespace {

// The floor: posix_spawnp of the emulator, its stdout read to the end, reaped.
bool spawnDirect(const char* program, const std::string& script) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string a0 = program, a1 = "-e", a2 = script;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    int st;
    waitpid(pid, &st, 0);
  }
  close(fds[0]);
  return rc == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  fs::path dir =
      fs::temp_directory_path() / ("polanvik-presenter-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  fs::create_symlink(fs::path(POLANVIK_SOURCE_DIR) / "tests/support/osascript",
                     dir / "bin/osascript");
  setenv("PATH", ((dir / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
  setenv("OSASCRIPT_STATE", (dir / "state.json").c_str(), 1);
  {
    std::ofstream state(dir / "state.json");
    state
        << R"({"apps":{"Keynote":{"current":5,"playing":true,"pictureSize":[1920,1080],"slides":[)";
    for (int i = 1; i <= 100; ++i)
      state << (i > 1 ? "," : "") << R"({"title":"Slide )" << i << R"(","notes":"Notes )" << i
            << R"("})";
    state << "]}}}";
  }

  macOSPresenter p("Keynote");
  std::string script(kKeynoteScripts.current);
  std::vector<double> ours, floor;
  for (int i = 0; i < rounds; ++i) {  // interleaved, so load changes hit both alike
    auto t0 = Clock::now();
    if (!p.GetCurrentSlide()) return std::fprintf(stderr, "read failed\n"), 1;
    auto t1 = Clock::now();
    if (!spawnDirect("osascript", script)) return std::fprintf(stderr, "spawn failed\n"), 1;
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double o = median(ours), f = median(floor);
  std::printf("GetCurrentSlide through the emulator: median %.2f ms per call (%d calls)\n", o,
              rounds);
  std::printf("spawning the emulator directly:       median %.2f ms per call\n", f);
  std::printf("our overhead:                         %.2f ms per call (goal < 1 ms)\n", o - f);
  std::printf("FIGURE presenter_call_ms %.2f\nFIGURE presenter_spawn_ms %.2f\n", o, f);

  // The runner alone, on a program that does nothing.
  std::vector<double> runner, bare;
  for (int i = 0; i < rounds * 5; ++i) {
    auto t0 = Clock::now();
    if (!polanvik::platform::Run(
            {.argv = {"true", "-e", script}, .timeout = std::chrono::seconds(3)}))
      return std::fprintf(stderr, "run failed\n"), 1;
    auto t1 = Clock::now();
    spawnDirect("true", script);
    auto t2 = Clock::now();
    runner.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("runner on `true`: median %.3f ms, bare posix_spawnp: %.3f ms, difference %.3f ms\n",
              median(runner), median(bare), median(runner) - median(bare));

  auto t0 = Clock::now();
  auto st = p.Start();
  auto took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st) return std::fprintf(stderr, "start failed: %s\n", st.error().message().c_str()), 1;
  std::printf("Start on a %lld-slide deck: %.2f s (4 scripts)\n",
              static_cast<long long>(st->TotalSlides), took);

  // Slide pictures: the whole deck exported once (here the emulator's own
  // writing of 100 PNG files, 1920x1080), then each picture read, scaled and
  // encoded at 1080 px: what a picture costs on our side, whatever the application.
  setenv("TMPDIR", dir.c_str(), 1);
  t0 = Clock::now();
  auto first = p.Render(0, 1080);
  double cold = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!first)
    return std::fprintf(stderr, "render failed: %s\n", first.error().message().c_str()), 1;
  std::vector<double> warm;
  for (int i = 1; i <= std::min(rounds, 99); ++i) {
    auto t = Clock::now();
    if (!p.Render(i, 1080)) return std::fprintf(stderr, "render failed\n"), 1;
    warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::printf("first picture at 1080 px (export of 100 slides by the emulator): %.0f ms\n", cold);
  std::printf(
      "each further picture at 1080 px from a 1920x1080 export: median %.2f ms, %zu bytes\n",
      median(warm), first->bytes.size());
  std::printf("FIGURE picture_cold_export_ms %.0f\nFIGURE picture_scale_ms %.2f\n", cold,
              median(warm));
  (void)p.Close();
  fs::remove_all(dir);
  return 0;
}
