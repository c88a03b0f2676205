// The desktop side of the web remote benchmark: the application core's phone
// handlers and the program's own routes ("/remote" and "/ws" as served) with
// the demo presenter, and a recorder child in the overlay program's place that
// stamps each line with CLOCK_MONOTONIC as it reads it. Prints
// "port <port> code <code>" once serving; at the end of its standard input it
// closes the recorder, waits for OUT and exits.
//
//   remote_bench_server OUT
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "cloudrelay/client.h"
#include "http/http.h"
#include "overlay/overlay.h"
#include "presenter/presenter.h"
#include "server/server.h"
#include "util/log.h"

using namespace std::chrono;
using namespace polanvik;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  log::Setup();
  const std::string out = argv[1];

  static Runtime rt;
  static app::Core core(rt);
  core.srv = server::NewServer(rt);
  app::makePresenterSlot(core);
  core.roomCode = core.srv->RoomCode();
  // Never connected: the relay instance of the handlers is installed but idle.
  core.cloudClient =
      cloudrelay::NewClient(rt, core.roomCode, {.endpoint = "wss://127.0.0.1:9/api/ws"});
  app::installSlideHandlers(core);

  platform::StartOptions cmd;
  cmd.argv = {OVERLAY_RECORDER, "--detach", "--stamp", out};
  auto overlay = overlay::NewProcessOverlay(cmd);
  if (!overlay.ok()) {
    std::fprintf(stderr, "start recorder: %s\n", overlay.error().message().c_str());
    return 1;
  }
  core.laser = *overlay;
  app::installLaserHandlers(core);
  for (auto deadline = steady_clock::now() + 20s; !std::filesystem::exists(out + ".ready");) {
    if (steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(10ms);
  }

  core.mux = std::make_shared<http::Router>();
  app::registerRoutes(core, *core.mux);
  auto listener = http::Listen(rt.io, 0);
  if (!listener.ok()) return 1;
  core.listener = *listener;
  core.cfg.Port = http::BoundPort(core.listener);
  http::Serve(core.listener, core.mux,
              [](const Error& e) { std::fprintf(stderr, "serve: %s\n", e.message().c_str()); });
  std::vector<std::thread> io;
  for (int i = 0; i < 2; ++i) io.emplace_back([] { rt.io.run(); });

  std::printf("port %ld code %s\n", core.cfg.Port, core.roomCode.c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  core.laser->Close();
  for (auto deadline = steady_clock::now() + 60s; !std::filesystem::exists(out);) {
    if (steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(10ms);
  }
  std::fflush(stderr);
  _exit(0);  // threads of the runtime are still live
}
