#pragma once

// Rooms: a six-digit code, the synchronised state and the local phone slot,
// held by a manager that hands out codes and sweeps out expired rooms.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "phone/protocol.h"

namespace boost::asio {
class io_context;
}

namespace polanvik::phone {

inline constexpr size_t kCodeLength = 6;
inline constexpr std::chrono::nanoseconds kRoomLifetime = std::chrono::minutes(30);
inline constexpr std::chrono::nanoseconds kSweepPeriod = std::chrono::seconds(300);

// The clocks rooms read: the monotonic one for ages, the wall one for
// timestamps. Tests put their own in.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> Monotonic;
  std::function<int64_t()> WallMillis;

  static Clock Real();
};

// A phone's connection as the room sees it: something to send text frames to.
class PhoneConn {
 public:
  virtual ~PhoneConn() = default;
  // Queues one text frame and returns at once; safe from any thread.
  virtual void SendText(std::string frame) = 0;
};

class Room {
 public:
  Room(std::string code, std::chrono::steady_clock::time_point createdAt, int64_t totalSlides,
       Clock clock, bool lasting = false);

  // Both are fixed at creation, so they are read without the lock.
  const std::string& Code() const { return code_; }
  std::chrono::steady_clock::time_point CreatedAt() const { return createdAt_; }
  // A room that never expires (the one the desktop shows for its whole run).
  bool Lasting() const { return lasting_; }

  // Takes the slot (PhoneConnected true); returns the phone it replaced, if
  // any, which the room itself does not tell.
  std::shared_ptr<PhoneConn> SetPhoneWS(std::shared_ptr<PhoneConn> conn);
  // Empties the slot whoever holds it; PhoneConnected and LaserActive false.
  void ClearPhoneWS();
  // Empties the slot as above, but only while `conn` holds it: an older
  // session that ends must not cut off the phone that replaced it. True when
  // it emptied the slot.
  bool ClearPhoneWS(const std::shared_ptr<PhoneConn>& conn);
  std::shared_ptr<PhoneConn> GetPhoneWS() const;

  // Runs the mutation under the room's lock, then stamps the time (also when
  // nothing changed). The mutation must not call back into this room.
  void UpdateState(const std::function<void(SyncState&)>& mutate);
  SyncState GetState() const;

 private:
  const std::string code_;
  const std::chrono::steady_clock::time_point createdAt_;
  const Clock clock_;
  const bool lasting_;
  mutable std::mutex mu_;
  SyncState state_;
  std::shared_ptr<PhoneConn> phoneWS_;
};

struct RoomManagerOptions {
  Clock clock = Clock::Real();
  // Source of fresh codes; six random digits unless a test replaces it.
  std::function<std::string()> generateCode;
  std::chrono::nanoseconds sweepPeriod = kSweepPeriod;
};

class RoomManager : public std::enable_shared_from_this<RoomManager> {
 public:
  using Options = RoomManagerOptions;

  // An empty manager whose sweep runs on `io` every sweepPeriod, the first
  // time one period after creation.
  static std::shared_ptr<RoomManager> NewRoomManager(boost::asio::io_context& io,
                                                     Options options = {});
  ~RoomManager();
  RoomManager(const RoomManager&) = delete;
  RoomManager& operator=(const RoomManager&) = delete;

  // A new room with a code no room in the map holds, and ten slides. A
  // lasting room is never expired nor swept.
  std::shared_ptr<Room> CreateRoom(bool lasting = false);
  // The room with that code while it is at most 30 minutes old (or lasting), else null.
  std::shared_ptr<Room> GetRoom(const std::string& code) const;
  // Removes every room older than 30 minutes (exactly 30 stays) but lasting ones.
  void Sweep();
  size_t Size() const;

 private:
  struct Sweeper;
  explicit RoomManager(Options options);
  void cleanupLoop();
  bool expired(const Room& room) const;

  Options options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  std::unique_ptr<Sweeper> sweeper_;
};

// Six random decimal digits from the system's unpredictable source.
std::string generateCode();

// Encodes and queues one message; an encoding failure is logged and nothing sent.
void sendMsg(PhoneConn& conn, std::string_view type);
template <typename P>
void sendMsg(PhoneConn& conn, std::string_view type, const P& payload);

void sendEncoded(PhoneConn& conn, const Result<std::string>& encoded);

template <typename P>
void sendMsg(PhoneConn& conn, std::string_view type, const P& payload) {
  sendEncoded(conn, EncodeMessage(type, payload));
}

}  // namespace polanvik::phone
