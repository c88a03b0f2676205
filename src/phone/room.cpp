/*
 * Keeps each room's synchronised state and phone slot behind one mutex, and keeps the rooms
 * themselves in a code-keyed map behind a shared mutex (lookups share it; creation and sweeping
 * take it alone). Every change to a room's state is stamped from the injected wall clock, while
 * ages are measured on the monotonic clock. A steady_timer drives the sweep: each run re-arms the
 * timer and holds only a weak pointer, so destroying the manager ends the loop.
 */
#include "phone/room.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>
#include <utility>

#include "util/log.h"

namespace polanvik::phone {

Clock Clock::Real() {
  return Clock{[] { return std::chrono::steady_clock::now(); }, [] { return NowMillis(); }};
}

// clock_ is declared before state_, so it is already built when NewSyncState reads its wall clock
// here; reordering those members would break this.
Room::Room(std::string code, std::chrono::steady_clock::time_point createdAt, int64_t totalSlides,
           Clock clock, bool lasting)
    : code_(std::move(code)),
      createdAt_(createdAt),
      clock_(std::move(clock)),
      lasting_(lasting),
      state_(NewSyncState(totalSlides, clock_.WallMillis())) {}

std::shared_ptr<PhoneConn> Room::SetPhoneWS(std::shared_ptr<PhoneConn> conn) {
  std::lock_guard lock(mu_);
  // The displaced connection goes back to the caller, which can notify it after the room's lock is
  // released.
  auto previous = std::exchange(phoneWS_, std::move(conn));
  state_.PhoneConnected = true;
  state_.Timestamp = clock_.WallMillis();
  return previous;
}

void Room::ClearPhoneWS() {
  std::lock_guard lock(mu_);
  phoneWS_.reset();
  state_.PhoneConnected = false;
  state_.LaserActive = false;
  state_.Timestamp = clock_.WallMillis();
}

bool Room::ClearPhoneWS(const std::shared_ptr<PhoneConn>& conn) {
  std::lock_guard lock(mu_);
  // The comparison is by pointer, so a session that has already been replaced clears nothing.
  if (phoneWS_ != conn) return false;
  phoneWS_.reset();
  state_.PhoneConnected = false;
  state_.LaserActive = false;
  state_.Timestamp = clock_.WallMillis();
  return true;
}

std::shared_ptr<PhoneConn> Room::GetPhoneWS() const {
  std::lock_guard lock(mu_);
  return phoneWS_;
}

// The mutation runs while mu_ is held, and std::mutex is not recursive, so calling this room's
// methods from inside it would deadlock.
void Room::UpdateState(const std::function<void(SyncState&)>& mutate) {
  std::lock_guard lock(mu_);
  mutate(state_);
  state_.Timestamp = clock_.WallMillis();
}

SyncState Room::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string generateCode() {
  // random_device reads the kernel's generator: codes are the only key to the
  // room, so they come from an unpredictable source.
  thread_local std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 9);
  std::string code;
  // Each of the kCodeLength characters is a digit from 0 to 9, so leading zeros stay (for example
  // "004719"), which gives a million possible codes.
  for (size_t i = 0; i < kCodeLength; ++i) code += static_cast<char>('0' + digit(rd));
  return code;
}

struct RoomManager::Sweeper {
  explicit Sweeper(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

RoomManager::RoomManager(Options options) : options_(std::move(options)) {
  if (!options_.generateCode) options_.generateCode = generateCode;
}

std::shared_ptr<RoomManager> RoomManager::NewRoomManager(boost::asio::io_context& io,
                                                         Options options) {
  // Built with new because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<RoomManager> rm(new RoomManager(std::move(options)));
  rm->sweeper_ = std::make_unique<Sweeper>(io);
  // Arms the timer only; the first sweep runs one period later.
  rm->cleanupLoop();
  return rm;
}

RoomManager::~RoomManager() {
  // Cancelling completes the pending wait with an error code, and the handler returns on that.
  if (sweeper_) sweeper_->timer.cancel();
}

void RoomManager::cleanupLoop() {
  sweeper_->timer.expires_after(options_.sweepPeriod);
  // The handler captures a weak pointer, so a pending wait does not keep the manager alive.
  sweeper_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    self->Sweep();
    self->cleanupLoop();
  });
}

bool RoomManager::expired(const Room& room) const {
  // The comparison is strict: a room created at t is still live at exactly t+30min and expired one
  // tick later.
  return !room.Lasting() && options_.clock.Monotonic() - room.CreatedAt() > kRoomLifetime;
}

std::shared_ptr<Room> RoomManager::CreateRoom(bool lasting) {
  std::unique_lock lock(mu_);
  std::string code = options_.generateCode();
  while (rooms_.count(code)) code = options_.generateCode();
  auto room = std::make_shared<Room>(code, options_.clock.Monotonic(), 10, options_.clock, lasting);
  rooms_.emplace(code, room);
  return room;
}

std::shared_ptr<Room> RoomManager::GetRoom(const std::string& code) const {
  std::shared_lock lock(mu_);
  auto it = rooms_.find(code);
  // An expired room that has not been swept yet reads as absent, so lookups do not depend on sweep
  // timing.
  if (it == rooms_.end() || expired(*it->second)) return nullptr;
  return it->second;
}

void RoomManager::Sweep() {
  std::unique_lock lock(mu_);
  std::erase_if(rooms_, [&](const auto& entry) { return expired(*entry.second); });
}

size_t RoomManager::Size() const {
  std::shared_lock lock(mu_);
  return rooms_.size();
}

void sendEncoded(PhoneConn& conn, const Result<std::string>& encoded) {
  if (!encoded) {
    LOG("Marshal error: {}", encoded.error());
    return;
  }
  conn.SendText(encoded.value());
}

void sendMsg(PhoneConn& conn, std::string_view type) { sendEncoded(conn, EncodeMessage(type)); }

}  // namespace polanvik::phone
