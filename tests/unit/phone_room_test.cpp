/*
 * Drives RoomManager and Room through a FakeClock whose monotonic and wall readings move only when
 * a test changes them, so room expiry, sweeping and state timestamps can be checked at exact
 * instants. RoomManagerTest builds each manager on its own io_context. Tests that need particular
 * codes pass a generator that replays a fixed list, while the free generateCode is checked
 * separately for how it spreads digits. The same file covers the real Clock, AttemptLimiter's
 * failure blocking and hostOf's address parsing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "phone/room.h"
#include "server/attempts.h"

namespace polanvik::phone {
namespace {

using namespace std::chrono_literals;
using server::AttemptLimiter;
using server::GuessLimits;
using server::hostOf;

// A clock that only moves when the test says so.
struct FakeClock {
  std::atomic<int64_t> monoNs{1'000'000'000};
  std::atomic<int64_t> wallMs{1'700'000'000'000};

  // The returned lambdas capture this, so the FakeClock must outlive every manager or limiter
  // built from it; the fixture and each test declare it first.
  Clock clock() {
    return Clock{
        [this] {
          return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monoNs.load()));
        },
        [this] { return wallMs.load(); }};
  }
  void advance(std::chrono::nanoseconds d) { monoNs += d.count(); }
};

struct RecordingConn : PhoneConn {
  void SendText(std::string) override {}
};

class RoomManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RoomManager> make(std::function<std::string()> gen = nullptr) {
    RoomManagerOptions o;
    o.clock = fake.clock();
    o.generateCode = std::move(gen);
    return RoomManager::NewRoomManager(io, o);
  }
  FakeClock fake;
  boost::asio::io_context io;
};

// If digits are uniform, the chance that one place misses one digit over 3000 draws is 0.9^3000,
// so a missing digit means a biased or fixed place rather than bad luck.
TEST(GenerateCode, SixDigitsEveryDigitInEveryPlace) {
  std::vector<std::set<char>> seen(kCodeLength);
  for (int i = 0; i < 3000; ++i) {
    std::string code = generateCode();
    ASSERT_EQ(code.size(), kCodeLength) << code;
    for (size_t p = 0; p < kCodeLength; ++p) {
      ASSERT_TRUE(code[p] >= '0' && code[p] <= '9') << code;
      seen[p].insert(code[p]);
    }
  }
  for (size_t p = 0; p < kCodeLength; ++p) EXPECT_EQ(seen[p].size(), 10u) << "place " << p;
}

TEST_F(RoomManagerTest, LeadingZerosKeptAndNoDuplicateCodes) {
  std::vector<std::string> draws = {"000123", "000123", "000123", "099999"};
  size_t next = 0;
  // CreateRoom draws again while a code is taken: the second room uses up the second and third
  // '000123' before it gets '099999'.
  auto rm = make([&] { return draws.at(next++); });
  auto a = rm->CreateRoom();
  auto b = rm->CreateRoom();
  EXPECT_EQ(a->Code(), "000123");
  EXPECT_EQ(b->Code(), "099999");
  EXPECT_EQ(rm->GetRoom("000123"), a);
  // Lookup is by exact string, so dropping the leading zero finds nothing.
  EXPECT_EQ(rm->GetRoom("99999"), nullptr);
  EXPECT_EQ(rm->GetRoom("099999"), b);
}

TEST_F(RoomManagerTest, ExpiredRoomStillBlocksItsCodeUntilSwept) {
  std::vector<std::string> draws = {"111111", "111111", "222222"};
  size_t next = 0;
  auto rm = make([&] { return draws.at(next++); });
  rm->CreateRoom();
  // The first room is past its 30-minute life but unswept, so its code still counts as taken and
  // the next draw is skipped.
  fake.advance(31min);
  EXPECT_EQ(rm->CreateRoom()->Code(), "222222");
}

TEST_F(RoomManagerTest, NewRoomState) {
  auto rm = make();
  auto room = rm->CreateRoom();
  EXPECT_EQ(room->GetState(), NewSyncState(10, fake.wallMs));
  EXPECT_EQ(room->GetPhoneWS(), nullptr);
}

TEST_F(RoomManagerTest, ExpiryBoundaryAndSweep) {
  auto rm = make();
  auto room = rm->CreateRoom();
  std::string code = room->Code();

  // Expiry on the monotonic clock is inclusive: at exactly 30 minutes GetRoom returns the room.
  // One nanosecond later it returns null, yet Size keeps counting the room until Sweep runs.
  fake.advance(30min);
  EXPECT_EQ(rm->GetRoom(code), room) << "exactly 30 minutes is still valid";
  rm->Sweep();
  EXPECT_EQ(rm->Size(), 1u);

  fake.advance(1ns);
  EXPECT_EQ(rm->GetRoom(code), nullptr);
  EXPECT_EQ(rm->Size(), 1u) << "an expired room waits for the sweep";
  rm->Sweep();
  EXPECT_EQ(rm->Size(), 0u);

  // The holder of the room keeps using it.
  auto conn = std::make_shared<RecordingConn>();
  room->SetPhoneWS(conn);
  EXPECT_EQ(room->GetPhoneWS(), conn);
  room->UpdateState([](SyncState& s) { s.CurrentSlide = 4; });
  EXPECT_EQ(room->GetState().CurrentSlide, 4);
  room->ClearPhoneWS();
  EXPECT_EQ(room->GetPhoneWS(), nullptr);
}

TEST_F(RoomManagerTest, ALastingRoomNeverExpiresNorIsSwept) {
  auto rm = make();
  // lasting=true exempts a room from both expiry and sweeping; the ordinary room is already gone
  // after the first step, 30 min plus 1 ns.
  auto lasting = rm->CreateRoom(/*lasting=*/true);
  auto ordinary = rm->CreateRoom();
  for (std::chrono::nanoseconds age :
       std::initializer_list<std::chrono::nanoseconds>{30min + 1ns, 24h, 24h * 365}) {
    fake.advance(age);
    rm->Sweep();
    EXPECT_EQ(rm->GetRoom(lasting->Code()), lasting);
    EXPECT_EQ(rm->GetRoom(ordinary->Code()), nullptr);
  }
  EXPECT_EQ(rm->Size(), 1u);
}

TEST_F(RoomManagerTest, SweepRunsOnItsTimer) {
  RoomManagerOptions o;
  o.clock = fake.clock();
  o.sweepPeriod = 5ms;
  auto rm = RoomManager::NewRoomManager(io, o);
  rm->CreateRoom();
  fake.advance(31min);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rm->Size() != 0 && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  EXPECT_EQ(rm->Size(), 0u);
}

TEST_F(RoomManagerTest, DestroyingTheManagerStopsItsSweep) {
  auto rm = make();
  // run_for returns the number of handlers run; fewer than 2 allows for the cancelled wait
  // completing once, and stopped() shows no work remained.
  rm.reset();
  // With the timer cancelled nothing is left to run.
  EXPECT_LT(io.run_for(2s), 2u);
  EXPECT_TRUE(io.stopped());
}

TEST_F(RoomManagerTest, PhoneSlotAndTimestamps) {
  auto rm = make();
  auto room = rm->CreateRoom();
  auto first = std::make_shared<RecordingConn>();
  auto second = std::make_shared<RecordingConn>();

  fake.wallMs = 1'700'000'000'500;
  EXPECT_EQ(room->SetPhoneWS(first), nullptr);
  EXPECT_TRUE(room->GetState().PhoneConnected);
  EXPECT_EQ(room->GetState().Timestamp, 1'700'000'000'500);

  EXPECT_EQ(room->SetPhoneWS(second), first) << "the phone it displaced";
  EXPECT_EQ(room->GetPhoneWS(), second);

  room->UpdateState([](SyncState& s) { s.LaserActive = true; });
  fake.wallMs = 1'700'000'000'700;
  // The conditional clear acts only for the current holder; first was displaced, so nothing
  // changes, not even the 500 timestamp.
  EXPECT_FALSE(room->ClearPhoneWS(first)) << "the displaced phone's end leaves the slot";
  EXPECT_EQ(room->GetPhoneWS(), second);
  EXPECT_TRUE(room->GetState().PhoneConnected);
  EXPECT_TRUE(room->GetState().LaserActive);
  EXPECT_EQ(room->GetState().Timestamp, 1'700'000'000'500);

  fake.wallMs = 1'700'000'000'900;
  // The holder's clear also turns the laser off and stamps the clear time, 900.
  EXPECT_TRUE(room->ClearPhoneWS(second));
  SyncState s = room->GetState();
  EXPECT_EQ(room->GetPhoneWS(), nullptr);
  EXPECT_FALSE(s.PhoneConnected);
  EXPECT_FALSE(s.LaserActive);
  EXPECT_EQ(s.Timestamp, 1'700'000'000'900);
  room->SetPhoneWS(first);
  room->ClearPhoneWS();  // the unconditional form empties it whoever holds it
  EXPECT_EQ(room->GetPhoneWS(), nullptr);

  fake.wallMs = 1'700'000'001'234;
  room->UpdateState([](SyncState&) {});
  EXPECT_EQ(room->GetState().Timestamp, 1'700'000'001'234) << "no change still stamps";
}

TEST(RealClock, TimestampIsUnixMilliseconds) {
  Clock c = Clock::Real();
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t ms = c.WallMillis();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(AttemptLimiter, BlocksAfterTooManyFailuresThenForgives) {
  FakeClock fake;
  // As these tests show, the three limits are the failures that block (3), the window they must
  // share (1 min) and the block length (5 min), all timed on the given monotonic clock.
  AttemptLimiter lim(fake.clock().Monotonic, GuessLimits{3, 1min, 5min});
  EXPECT_FALSE(lim.Blocked("10.0.0.2"));
  lim.Failed("10.0.0.2");
  lim.Failed("10.0.0.2");
  EXPECT_FALSE(lim.Blocked("10.0.0.2"));
  lim.Failed("10.0.0.2");
  EXPECT_TRUE(lim.Blocked("10.0.0.2"));
  EXPECT_FALSE(lim.Blocked("10.0.0.3")) << "other addresses are not affected";
  // The fake clock stood still during the failures, so the block ends exactly 5 minutes after the
  // third one.
  fake.advance(5min - 1ns);
  EXPECT_TRUE(lim.Blocked("10.0.0.2"));
  fake.advance(1ns);
  EXPECT_FALSE(lim.Blocked("10.0.0.2"));
}

TEST(AttemptLimiter, SlowMistakesAndSuccessesNeverBlock) {
  FakeClock fake;
  AttemptLimiter lim(fake.clock().Monotonic, GuessLimits{3, 1min, 5min});
  // Forty failures in all, but never three within one window, so no block.
  for (int i = 0; i < 20; ++i) {
    lim.Failed("phone");
    lim.Failed("phone");
    fake.advance(61s);  // the window has passed
  }
  EXPECT_FALSE(lim.Blocked("phone"));
  lim.Failed("phone");
  lim.Failed("phone");
  // Succeeded resets the count, so the next failure is the first of a new run.
  lim.Succeeded("phone");
  lim.Failed("phone");
  EXPECT_FALSE(lim.Blocked("phone"));
}

TEST(AttemptLimiter, HostOfRemoteAddress) {
  struct Case {
    const char* remote;
    const char* host;
  };
  // The text after the last colon is taken as the port, even in an unbracketed IPv6 form; brackets
  // and the IPv4-mapped prefix are removed.
  std::vector<Case> cases = {
      {"192.168.1.20:51234", "192.168.1.20"},
      {"::ffff:127.0.0.1:40000", "127.0.0.1"},
      {"::1:40000", "::1"},
      {"[fe80::1]:40000", "fe80::1"},
      {"fe80::1:2:40000", "fe80::1:2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.remote), c.host) << c.remote;
}

}  // namespace
}  // namespace polanvik::phone
