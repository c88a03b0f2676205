#pragma once

// One meaning for a phone message whichever way it came. The LAN session and
// the relay client hand every frame they read to the same Dispatcher: one
// table of message type -> payload decoding -> handling, one rule for where
// handlers run (on the blocking pool, never on an I/O thread), and
// one place where each phone's laser position is kept. A transport supplies
// only what is its own: how it answers, and which way it is.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "phone/protocol.h"

namespace polanvik::phone {

class Room;
class PhoneConn;

// The way a message came. "join" and "disconnected" mean different things on
// the two ways, and the log lines name the transport.
enum class Via { Lan, Relay };

// A position of the laser dot as fractions of the screen.
struct LaserSpot {
  double X = 0.5;
  double Y = 0.5;
  bool operator==(const LaserSpot&) const = default;
};

// What a slide command did to the presentation, as its handler tells it.
enum class SlideOutcome {
  Stepped,  // the room steps as the command says and its phone hears the position
  // A step within the slide on show (an on-click effect played or undone):
  // no slide changed, so the room stays and its phone hears nothing.
  StayedOnSlide,
  // The presenter could not do it: the room stays, its phone hears no step;
  // the handler has the phones told what the screen shows instead.
  Failed,
};

using SlideHandler = std::function<SlideOutcome(const SlideCmdPayload&)>;
using LaserMoveHandler = std::function<void(double x, double y)>;
using LaserActiveHandler = std::function<void(bool active, const std::string& color)>;
using PhoneHandler = std::function<void()>;
// Reads the full state (title and notes included) without moving anything.
using StateHandler = std::function<SlideUpdatePayload()>;
// A LAN session asked for the stage messages; `mode` of "blank" as sent.
using StageHelloHandler = std::function<void(const std::shared_ptr<PhoneConn>&)>;
using BlankHandler =
    std::function<void(const std::shared_ptr<PhoneConn>&, const std::string& mode)>;

// What the application core installed for one transport; an empty one is skipped.
struct PhoneHandlers {
  SlideHandler onSlideCmd;
  LaserMoveHandler onLaserMove;
  LaserActiveHandler onLaserActive;
  PhoneHandler onConnect;     // a phone joined through the relay
  PhoneHandler onDisconnect;  // the transport's phone left
  StateHandler onStateRequest;
  StageHelloHandler onStageHello;
  BlankHandler onBlank;
};

// One connection as the dispatcher sees it.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  virtual Via Transport() const = 0;
  // Sends a message without payload ("pong") back on this connection.
  virtual void Reply(std::string_view type) = 0;
  // Sends a message with payload to this connection only.
  virtual void Reply(const Message& m) = 0;
  // The connection to send to later (the stage messages); null where there is none.
  virtual std::shared_ptr<PhoneConn> Conn() { return nullptr; }
};

class Dispatcher {
 public:
  // `room` is the LAN phones' room (its state holds their laser position and
  // slide steps); null for a relay-only dispatcher. Presenter work runs on `blocking`.
  Dispatcher(std::shared_ptr<Room> room, boost::asio::thread_pool& blocking);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handler slots per transport; safe to set while messages are handled.
  void SetSlideHandler(Via via, SlideHandler h);
  void SetLaserHandlers(Via via, LaserMoveHandler move, LaserActiveHandler active);
  void SetPhoneHandlers(Via via, PhoneHandler connect, PhoneHandler disconnect);
  void SetStateHandler(Via via, StateHandler h);
  void SetStageHandlers(Via via, StageHelloHandler hello, BlankHandler blank);
  PhoneHandlers Handlers(Via via) const;

  // Where the phone on that transport last left the dot (the centre before
  // any move). The laser-active handler shows the dot there.
  LaserSpot Laser(Via via) const;

  // Decodes one frame and carries it out. Completes when the message has been
  // handled, so a transport that awaits it before reading on keeps its phone's
  // messages in order. Handlers run on the blocking pool (a presenter script
  // takes seconds, an overlay that stopped reading may hold a write), and an
  // exception from one comes out here.
  boost::asio::awaitable<void> Dispatch(PhoneLink& link, std::string_view frame);

  // Held from before a LAN slide command's handler runs until the room has
  // been stepped, so the slide poll never sees the presenter moved but the
  // room not yet stepped.
  std::mutex& CommandMutex() { return commandMu_; }

  // A LAN "slide_cmd" in full: the handler, the room step and the short
  // answer to the slot holder (neither after a step within the slide), under
  // CommandMutex. Blocks as long as the
  // handler does (Dispatch runs it on the blocking pool).
  void StepLan(const std::shared_ptr<Room>& room, const SlideCmdPayload& cmd);

  // Runs `fn` on the blocking pool and resumes the caller on its own executor;
  // what `fn` throws is rethrown to the caller.
  boost::asio::awaitable<void> RunBlocking(std::function<void()> fn);

 private:
  struct Route;
  static const Route kRoutes[];

  boost::asio::awaitable<void> onJoin(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onPing(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onSlideCmd(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onLaserMove(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onLaserActive(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onDisconnected(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onStateRequest(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onStageHello(PhoneLink& link, const json::Value& payload);
  boost::asio::awaitable<void> onBlank(PhoneLink& link, const json::Value& payload);

  using HandlersPtr = std::shared_ptr<const PhoneHandlers>;
  std::atomic<HandlersPtr>& slot(Via via) { return via == Via::Lan ? lan_ : relay_; }
  const std::atomic<HandlersPtr>& slot(Via via) const { return via == Via::Lan ? lan_ : relay_; }
  void update(Via via, const std::function<void(PhoneHandlers&)>& change);

  const std::shared_ptr<Room> room_;
  boost::asio::thread_pool& blocking_;
  std::mutex commandMu_;
  std::mutex setMu_;  // serialises read-modify-write of the slots
  std::atomic<HandlersPtr> lan_;
  std::atomic<HandlersPtr> relay_;
  mutable std::mutex laserMu_;
  LaserSpot relayLaser_;
};

// Steps a room state by one slide command; only "goto", "next" and "prev" move it.
void stepSlide(SyncState& s, const SlideCmdPayload& cmd);

}  // namespace polanvik::phone
