#pragma once

// The local phone link: phones on the network open "/ws?code=<room code>" on
// the desktop's HTTP server; the server answers "joined", serves their
// messages and pushes slide changes to the phone in the room's slot.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.h"
#include "server/attempts.h"
#include "server/protocol.h"
#include "server/room.h"
#include "util/runtime.h"

namespace polanvik::server {

// Incoming messages above this size end the session (phone messages are tiny).
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

struct ServerOptions {
  RoomManagerOptions rooms;
  GuessLimits guesses;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using SlideHandler = std::function<void(const SlideCmdPayload&)>;
  using LaserMoveHandler = std::function<void(double x, double y)>;
  using LaserActiveHandler = std::function<void(bool active, const std::string& color)>;
  using DisconnectHandler = std::function<void()>;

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

  // Handler slots; each may be set while sessions run, an empty one is skipped.
  void SetSlideHandler(SlideHandler h);
  void SetLaserHandlers(LaserMoveHandler move, LaserActiveHandler active);
  void SetPhoneDisconnectHandler(DisconnectHandler h);

  // Stores the position in the room and sends a full "slide_update" to the
  // phone in the slot, if any.
  void BroadcastSlideUpdate(int64_t current, int64_t total, int64_t direction,
                            const std::string& title, const std::string& notes, bool hasPPT);

  // Held from before the slide handler runs until the room has been stepped.
  // The slide poll takes it around its compare-and-broadcast so that it never
  // sees the presenter moved but the room not yet stepped.
  std::mutex& CommandMutex() { return commandMu_; }

  // Runs one phone's "slide_cmd": the slide handler, then the room step and the
  // short "slide_update" to the slot holder, all under CommandMutex. Blocks for
  // as long as the handler does; sessions run it on the blocking pool.
  void handleSlideCmd(const std::shared_ptr<Room>& room, const SlideCmdPayload& cmd);

 private:
  friend class Session;

  Runtime& rt_;
  std::shared_ptr<RoomManager> rm_;
  std::shared_ptr<Room> room_;
  AttemptLimiter guesses_;
  std::mutex commandMu_;
  std::atomic<std::shared_ptr<const SlideHandler>> onSlideCmd_;
  std::atomic<std::shared_ptr<const LaserMoveHandler>> onLaserMove_;
  std::atomic<std::shared_ptr<const LaserActiveHandler>> onLaserActive_;
  std::atomic<std::shared_ptr<const DisconnectHandler>> onPhoneDisconnect_;
};

// The server with its room manager (sweeping on rt.io) and the run's one room.
std::shared_ptr<Server> NewServer(Runtime& rt, ServerOptions options = {});

// Steps a room state by one slide command; only "goto", "next" and "prev" move it.
void stepSlide(SyncState& s, const SlideCmdPayload& cmd);

// Encodes and queues one message; an encoding failure is logged and nothing sent.
void sendMsg(PhoneConn& conn, std::string_view type);
template <typename P>
void sendMsg(PhoneConn& conn, std::string_view type, const P& payload);

void sendEncoded(PhoneConn& conn, const Result<std::string>& encoded);

template <typename P>
void sendMsg(PhoneConn& conn, std::string_view type, const P& payload) {
  sendEncoded(conn, EncodeMessage(type, payload));
}

}  // namespace polanvik::server
