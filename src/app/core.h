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

#include "config/config.h"
#include "http/http.h"
#include "presenter/presenter.h"
#include "util/runtime.h"

namespace polanvik::app {

struct Core {
  explicit Core(Runtime& runtime) : rt(runtime) {}

  Runtime& rt;
  config::Config cfg;

  std::mutex pptMu;  // guards ppt and hasPPT
  std::shared_ptr<presenter::Presenter> ppt;
  bool hasPPT = false;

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

// Builds the route table of the local page and API.
void registerRoutes(Core& core, http::Router& mux);

}  // namespace polanvik::app
