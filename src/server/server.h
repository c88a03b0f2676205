#pragma once

// The local phone link: phones on the network open "/ws?code=<room code>" on
// the desktop's HTTP server; the server answers "joined", serves their
// messages and pushes slide changes to the phone in the room's slot.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.h"
#include "phone/dispatcher.h"
#include "phone/protocol.h"
#include "phone/room.h"
#include "server/attempts.h"
#include "util/runtime.h"

namespace polanvik::server {

using phone::Dispatcher;
using phone::PhoneConn;
using phone::Room;
using phone::RoomManager;
using phone::RoomManagerOptions;
using phone::SlideCmdPayload;
using phone::SyncState;

struct ServerOptions {
  RoomManagerOptions rooms;
  GuessLimits guesses;
  // A phone session that has received nothing for half of this is pinged; one
  // that stays silent for all of it has vanished (walked out of the Wi-Fi)
  // and its session ends, so the slot and the status tell the truth.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(40);
  // Writing the upgrade's answer, and the closing handshake.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
  // Everything waiting to be written to one phone. A phone that stops reading
  // while others' commands and broadcasts keep coming is dropped past this
  // instead of growing the desktop's memory without end; its own replies
  // hold back reading from it at a quarter of it.
  size_t maxQueuedBytes = 1 << 20;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using SlideHandler = phone::SlideHandler;
  using LaserMoveHandler = phone::LaserMoveHandler;
  using LaserActiveHandler = phone::LaserActiveHandler;
  using DisconnectHandler = phone::PhoneHandler;

  Server(Runtime& rt, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string RoomCode() const;
  // The run's one room; still usable after the manager swept it out.
  std::shared_ptr<Room> GetRoom() const { return room_; }
  const std::shared_ptr<RoomManager>& Rooms() const { return rm_; }
  // Whether a LAN phone holds the room's slot.
  bool HasPhone() const;

  // The "/ws" route: takes the connection over for the whole phone session.
  void HandleWS(std::unique_ptr<http::Takeover> takeover);

  // The dispatcher of phone messages that the relay client shares, so that a
  // message means the same on both transports.
  const std::shared_ptr<Dispatcher>& Phones() const { return dispatcher_; }

  // The LAN handler slots (in Phones()); each may be set while sessions run,
  // an empty one is skipped.
  void SetSlideHandler(SlideHandler h);
  void SetLaserHandlers(LaserMoveHandler move, LaserActiveHandler active);
  void SetPhoneDisconnectHandler(DisconnectHandler h);

  // Stores the position in the room and sends a full "slide_update" to the
  // phone in the slot, if any.
  void BroadcastSlideUpdate(int64_t current, int64_t total, int64_t direction,
                            const std::string& title, const std::string& notes, bool hasPPT);

  // Runs one phone's "slide_cmd" as its session does: the slide handler, then
  // the room step and the short "slide_update" to the slot holder, all under
  // the dispatcher's CommandMutex. Blocks for as long as the handler does.
  void handleSlideCmd(const std::shared_ptr<Room>& room, const SlideCmdPayload& cmd) {
    dispatcher_->StepLan(room, cmd);
  }

 private:
  friend class Session;

  Runtime& rt_;
  std::shared_ptr<RoomManager> rm_;
  std::shared_ptr<Room> room_;
  const ServerOptions options_;
  AttemptLimiter guesses_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

// The server with its room manager (sweeping on rt.io) and the run's one room.
std::shared_ptr<Server> NewServer(Runtime& rt, ServerOptions options = {});

}  // namespace polanvik::server
