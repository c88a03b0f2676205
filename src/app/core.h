#pragma once

// The application core's shared state: created once at start-up, kept until
// the process ends, handed to the handlers and tasks that need it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/presenter_slot.h"
#include "cloudrelay/client.h"
#include "config/config.h"
#include "http/http.h"
#include "overlay/overlay.h"
#include "presenter/presenter.h"
#include "server/server.h"
#include "stage/stage.h"
#include "update/update.h"
#include "util/runtime.h"

namespace polanvik::app {

// The race itself, over any list of probes: the first result within
// firstWait; a keyboard result waits secondWait more for a scripted one,
// which wins.
struct DetectionProbes {
  std::vector<presenter::Probe> list;
  std::chrono::milliseconds firstWait{8000};
  std::chrono::milliseconds secondWait{3000};
};

// What the slide poll and the refresh after a phone command share. The two
// memories are guarded by the phone dispatcher's CommandMutex, which both hold while
// they read the presenter; the command flags by `refreshMu`.
struct SlideTracking {
  int64_t lastPolled = -1;     // the last presenter position handled in full
  int64_t lastRoomSlide = -1;  // the room's slide at the previous poll that reached it

  std::mutex refreshMu;
  int commandsRunning = 0;  // phone commands moving the presenter now
  uint64_t commandsStarted = 0;
  bool refreshing = false;     // a refresh runs; at most one at a time
  bool refreshQueued = false;  // another command came meanwhile: one more after it
  int64_t refreshDirection = 1;
  bool wholeAsked = false;  // the next refresh sends even when nothing moved
};

struct Core {
  explicit Core(Runtime& runtime) : rt(runtime) {}

  Runtime& rt;
  config::Config cfg;

  // Which presentation is driven; made once the server's room exists.
  std::unique_ptr<PresenterSlot> slot;

  std::shared_ptr<server::Server> srv;
  // Slide pictures and blanking for the web remotes that ask; made with the slot.
  std::unique_ptr<stage::Hub> stage;
  std::string roomCode;
  std::shared_ptr<cloudrelay::Client> cloudClient;

  std::mutex cloudPhoneMu;  // guards cloudPhoneConnected
  bool cloudPhoneConnected = false;

  std::shared_ptr<overlay::LaserOverlay> laser;  // null when the overlay could not start
  std::atomic<bool> laserWindowAsked{false};     // a followPresenterWindow task waits to run

  std::shared_mutex updateMu;  // guards updateResult
  std::optional<update::CheckResult> updateResult;

  SlideTracking slides;
  // This platform's probes; tests put stand-ins here.
  DetectionProbes probes{presenter::PlatformProbes()};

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
  // Runs `body` on the blocking pool `first` after now, then again and again,
  // each run the period it returns after the start of the one before; never
  // two at once, and a start missed while a run takes longer is skipped.
  void Repeat(std::chrono::milliseconds first, const std::string& name,
              std::function<std::chrono::milliseconds()> body);
};

// Sends a slide update to the LAN phone (storing it in the room) and through the relay.
void broadcastSlideUpdate(Core& core, int64_t currentSlide, int64_t totalSlides, int64_t direction,
                          const std::string& title, const std::string& notes, bool hasPPT);

// Phone handlers of both transports.
void installSlideHandlers(Core& core);
void installLaserHandlers(Core& core);
void installCloudPhoneHandlers(Core& core);

// Around a phone command's presenter operation. While one runs and until its
// refresh has told the phones, the poll leaves the presenter to them.
void slideCommandStarted(Core& core);
// `direction` 0: nothing moved (a failure, an unknown action); otherwise the
// refresh follows.
void slideCommandEnded(Core& core, int64_t direction);
// Reads the presenter's position, count, title and notes and sends the full
// slide update to both transports, after a phone command moved the slide.
// Coalesced: one read runs at a time and at most one more waits behind it.
void refreshAfterCommand(Core& core, int64_t direction);

// After a change made on the computer that the presenter reported itself: the
// same coalesced read-and-send, unless a phone command is moving the slide
// (its own refresh tells) or nothing changed.
void refreshAfterComputerChange(Core& core);
// The same read-and-send, sent even when the position stayed: after the
// presenter said the deck may be another one or its slide count changed.
void refreshWhole(Core& core);
// Makes the slot and hooks every presentation adopted into it to the core: a
// change made on the computer is sent to the phones at once; a presenter whose
// application has gone is replaced by the demo presenter.
void makePresenterSlot(Core& core);

// Asks the presenter in place for its window again, off the caller's thread,
// and passes it to the laser: a slide show opened after the presentation was
// adopted may be on another screen. At most one such task waits at a time.
void followPresenterWindow(Core& core);

// Races the probes of `core.probes`; null when nothing was found. `mode`,
// when given, is set to how the one found is driven.
std::shared_ptr<presenter::Presenter> detectPresenter(Core& core,
                                                      PresenterSlot::Mode* mode = nullptr);
std::shared_ptr<presenter::Presenter> detectPresenterWith(const DetectionProbes& probes,
                                                          PresenterSlot::Mode* mode = nullptr);
void checkAccessibilityPermission();
void startDetection(Core& core);           // task "detect-presenter"
void startRescanAndSlidePoll(Core& core);  // tasks "rescan" and "slide-poll"

// Builds the route table of the local page and API.
void registerRoutes(Core& core, http::Router& mux);
// How long the API trusts its list of this computer's addresses (2 s). A
// fuzzer sets it to forever: a re-read at some moment of the wall clock would
// make its run take another path each time.
void SetOwnAddressesLifetime(std::chrono::steady_clock::duration d);
void startUpdateCheck(Core& core);  // task "update-check"

// Ends the process at once: the log is flushed, no shutdown steps run.
[[noreturn]] void exitNow(int status);

}  // namespace polanvik::app
