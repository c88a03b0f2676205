#pragma once

// The application core's shared state: created once at start-up, kept until
// the process ends, handed to the handlers and tasks that need it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <optional>
#include <shared_mutex>

#include "cloudrelay/client.h"
#include "config/config.h"
#include "http/http.h"
#include "overlay/overlay.h"
#include "presenter/presenter.h"
#include "server/server.h"
#include "update/update.h"
#include "util/runtime.h"

namespace polanvik::app {

struct Core {
  explicit Core(Runtime& runtime) : rt(runtime) {}

  Runtime& rt;
  config::Config cfg;

  std::mutex pptMu;  // guards ppt and hasPPT
  std::shared_ptr<presenter::Presenter> ppt;
  bool hasPPT = false;

  std::shared_ptr<server::Server> srv;
  std::string roomCode;
  std::shared_ptr<cloudrelay::Client> cloudClient;

  std::mutex cloudPhoneMu;  // guards cloudPhoneConnected
  bool cloudPhoneConnected = false;

  std::shared_ptr<overlay::LaserOverlay> laser;  // null when the overlay could not start

  std::shared_mutex updateMu;  // guards updateResult
  std::optional<update::CheckResult> updateResult;

  std::shared_ptr<http::Router> mux;
  std::shared_ptr<http::Listener> listener;
  std::atomic<bool> shuttingDown{false};

  // Runs `body` as the named background task on the blocking pool, under recoverPanic.
  void Go(const std::string& name, std::function<void()> body);
  // Runs `body` under recoverPanic after `delay`, on the blocking pool.
  void After(std::chrono::milliseconds delay, const std::string& name, std::function<void()> body);
  // Runs `body` every `period` on the blocking pool; a tick that comes while the
  // previous run is still busy is dropped.
  void Every(std::chrono::milliseconds period, const std::string& name, std::function<void()> body);

  // The presenter and the flag, read together under pptMu.
  std::pair<std::shared_ptr<presenter::Presenter>, bool> Current();
};

// Sends a slide update to the LAN phone (storing it in the room) and through the relay.
void broadcastSlideUpdate(Core& core, int64_t currentSlide, int64_t totalSlides, int64_t direction,
                          const std::string& title, const std::string& notes, bool hasPPT);

// Phone handlers of both transports.
void installSlideHandlers(Core& core);
void installLaserHandlers(Core& core);
void installCloudPhoneHandlers(Core& core);

// Races the scripted and the keyboard probes; null when nothing was found.
std::shared_ptr<presenter::Presenter> detectPresenter(Core& core);

// The race itself, over any two probes: the first result within firstWait;
// a keyboard result waits secondWait more for a scripted one, which wins.
struct DetectionProbes {
  std::function<Result<std::shared_ptr<presenter::Presenter>>()> scripted;
  std::function<Result<std::shared_ptr<presenter::Presenter>>()> keyboard;
  std::chrono::milliseconds firstWait{8000};
  std::chrono::milliseconds secondWait{3000};
};
std::shared_ptr<presenter::Presenter> detectPresenterWith(const DetectionProbes& probes);
void checkAccessibilityPermission();
void startDetection(Core& core);                // task "detect-presenter"
void startRescanAndSlidePoll(Core& core);       // tasks "rescan" and "slide-poll"

// Builds the route table of the local page and API.
void registerRoutes(Core& core, http::Router& mux);
void startUpdateCheck(Core& core);              // task "update-check"

// Ends the process at once: the log is flushed, no shutdown steps run.
[[noreturn]] void exitNow(int status);

}  // namespace polanvik::app
