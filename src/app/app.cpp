/*
 * Runs the program. Run parses the config and builds the server, presenter slot, cloud client,
 * routes and listener on a static Core. It then starts the I/O threads, serving, the update check,
 * detection, the laser overlay and the cloud connection. After that it blocks until the first
 * SIGINT or SIGTERM. The static Runtime and Core are shared with the capture-less lambdas started
 * here. shutdown sets shuttingDown before closing the listener, so the serve error callback stays
 * quiet, and the process ends through log::FlushAndExit.
 */
#include "app/app.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <future>
#include <thread>
#include <vector>

#include "app/banner.h"
#include "app/core.h"
#include "config/cloud.h"
#include "overlay/overlay.h"
#include "platform/open.h"
#include "platform/session.h"
#include "polanvik/version.h"
#include "util/log.h"

namespace polanvik::app {

namespace asio = boost::asio;

namespace {

constexpr int kIoThreads = 2;

Error openBrowser(const std::string& url) { return platform::OpenWithDefaultHandler(url); }

// Binds cfg.Port, else P+1, P+3, P+6, P+10, P+15; a total failure ends the process.
void bindListener(Core& core) {
  auto bound = http::Listen(core.rt.io, core.cfg.Port);
  if (!bound) {
    LOG("端口 {} 被占用，尝试其他端口...", core.cfg.Port);
    for (int i = 1; i <= 5 && !bound; ++i) {
      // Port grows by i on each try, so from 8080 the tries are 8081, 8083, 8086, 8090 and 8095.
      core.cfg.Port += i;
      bound = http::Listen(core.rt.io, core.cfg.Port);
      if (bound) LOG("使用备用端口 {}", core.cfg.Port);
    }
    if (!bound) LOG_FATAL("无法找到可用端口: {}", bound.error());
  }
  core.listener = bound.value();
  // With port 0 the system picks one; everyone after this reads the real port.
  core.cfg.Port = http::BoundPort(core.listener);
}

void startServing(Core& core) {
  LOG("HTTP 服务器启动在 {}", core.cfg.Addr());
  // A serving error is fatal unless shutdown has already begun.
  http::Serve(core.listener, core.mux, [&core](const Error& err) {
    if (!core.shuttingDown) LOG_FATAL("服务器错误: {}", err);
  });
}

void logSession() {
  const auto& s = platform::CurrentSession();
  LOG("桌面会话: {}（{}）；光点: {}；按键: {}", platform::Name(s.kind), s.why,
      platform::Name(s.overlay), platform::Name(s.keys));
}

void startLaser(Core& core) {
  auto laser = overlay::NewLaserOverlay();
  if (!laser) {
    LOG("激光笔覆盖层不可用: {}（激光笔功能将不可用）", laser.error());
    return;
  }
  core.slot->AttachLaser(*laser);
  core.laser = *laser;
  LOG("激光笔覆盖层已就绪");
}

void shutdown(Core& core) {
  LOG("正在关闭服务器...");
  // Set before the listener is closed, so that close is not reported as a fatal serving error.
  core.shuttingDown = true;
  core.cloudClient->Close();
  http::Close(core.listener);
  core.slot->Close();
  if (core.laser) core.laser->Close();
}

}  // namespace

void exitNow(int status) { log::FlushAndExit(status); }

int Run(int argc, char** argv) {
  log::Setup();
  LOG("珀岚 Polanvik V{} 启动中...", kVersion);
  // A write to a closed pipe or socket must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Static so the capture-less lambdas below can name them and they outlive this frame.
  static Runtime runtime;
  static Core core(runtime);
  core.cfg = config::Parse(argc, argv);

  core.srv = server::NewServer(runtime);
  makePresenterSlot(core);
  core.roomCode = core.srv->RoomCode();
  core.cloudClient = cloudrelay::NewClient(runtime, core.roomCode, core.srv->Phones());
  installSlideHandlers(core);

  core.mux = std::make_shared<http::Router>();
  registerRoutes(core, *core.mux);

  bindListener(core);

  auto [ppt, hasPPT] = core.slot->Current();
  printBanner(config::GetLanIP(), core.cfg.Port, core.roomCode, config::Cloud().relayEndpoint,
              ppt->GetAppName(), hasPPT);

  // SIGINT/SIGTERM are taken over before serving starts; only the first one counts.
  asio::signal_set signals(runtime.io, SIGINT, SIGTERM);
  std::promise<void> stop;
  std::function<void(boost::system::error_code, int)> onSignal;
  bool first = true;
  // Re-arms after every signal so later ones are absorbed; first ensures set_value runs once,
  // since a second call on the promise would throw.
  onSignal = [&](boost::system::error_code ec, int) {
    if (ec) return;
    if (first) {
      first = false;
      stop.set_value();
    }
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  std::vector<std::thread> ioThreads;
  // Two threads run the io_context that the listener and the signal set were created on.
  for (int i = 0; i < kIoThreads; ++i) ioThreads.emplace_back([] { runtime.io.run(); });

  core.Go("open-browser", [] {
    if (auto err = openBrowser(fmt::format("http://127.0.0.1:{}", core.cfg.Port)))
      LOG("无法打开浏览器: {}", err);
  });
  startServing(core);
  startUpdateCheck(core);
  startDetection(core);

  logSession();
  startLaser(core);
  if (core.laser) installLaserHandlers(core);
  installCloudPhoneHandlers(core);
  core.cloudClient->Connect();
  startRescanAndSlidePoll(core);

  // Blocks this thread until the first signal.
  stop.get_future().wait();
  shutdown(core);
  log::FlushAndExit(0);
}

}  // namespace polanvik::app
