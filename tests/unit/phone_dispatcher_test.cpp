// The one dispatcher of phone messages, without sockets: frames go in through
// a recording link marked LAN or relay, and the handlers, the room, the laser
// positions and the log show what each message meant.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "phone/dispatcher.h"
#include "phone/room.h"

namespace polanvik::phone {
namespace {

namespace asio = boost::asio;

// What the slot holder of the LAN room receives.
class Conn : public PhoneConn {
 public:
  // Collects each frame sent to the room's phone, and the lock lets a frame be recorded from
  // whichever thread sends it.
  void SendText(std::string frame) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(frame));
  }
  std::mutex mu;
  std::vector<std::string> frames;
};

// Plays a transport. Transport reports the Via it was built with, and each reply is kept as text:
// a bare type for type-only replies and the encoded message otherwise.
class Link : public PhoneLink {
 public:
  explicit Link(Via via) : via_(via) {}
  Via Transport() const override { return via_; }
  void Reply(std::string_view type) override { replies.emplace_back(type); }
  void Reply(const Message& m) override { replies.push_back(EncodeMessage(m).value()); }
  // A LAN session can be sent to later; the relay has no such connection.
  std::shared_ptr<PhoneConn> Conn() override { return via_ == Via::Lan ? conn : nullptr; }
  std::vector<std::string> replies;
  // The elaborated class Conn is needed here because the member function Conn above hides the
  // class name inside Link.
  std::shared_ptr<class Conn> conn = std::make_shared<class Conn>();

 private:
  Via via_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The default logger is swapped for one writing into sink so tests can read log lines. The room,
  // with code 012345 and 10 slides, gets conn as its phone, so frames the room sends land in
  // conn->frames. Each handler records a call prefixed with its transport, and the slide handler
  // answers Stepped so a LAN command moves the room.
  void SetUp() override {
    sink = std::make_shared<LogLines>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    room = std::make_shared<Room>("012345", std::chrono::steady_clock::now(), 10, Clock::Real());
    room->SetPhoneWS(conn);
    d = std::make_unique<Dispatcher>(room, pool);
    for (Via via : {Via::Lan, Via::Relay}) {
      std::string tag = via == Via::Lan ? "lan " : "relay ";
      d->SetSlideHandler(via, [this, tag](const SlideCmdPayload& c) {
        record(tag + "slide " + c.Action + " " + std::to_string(c.Index));
        return SlideOutcome::Stepped;
      });
      d->SetLaserHandlers(
          via, [this, tag](double x, double y) { record(fmt::format("{}move {} {}", tag, x, y)); },
          [this, tag, via](bool on, const std::string& color) {
            // Reads this transport's current dot from the dispatcher at the moment of the call,
            // which is how the tests see where each phone left its laser.
            auto at = d->Laser(via);
            record(fmt::format("{}active {} {} at {} {}", tag, on, color, at.X, at.Y));
          });
      d->SetPhoneHandlers(
          via, [this, tag] { record(tag + "connect"); },
          [this, tag] { record(tag + "disconnect"); });
      d->SetStageHandlers(
          via,
          [this, tag](const std::shared_ptr<PhoneConn>& c) {
            record(tag + "stage hello" + (c ? "" : " null"));
          },
          [this, tag](const std::shared_ptr<PhoneConn>&, const std::string& mode) {
            record(tag + "blank " + mode);
          });
    }
  }
  // Joining the pool waits for any work still queued on it before the fixture's members are
  // destroyed.
  void TearDown() override { pool.join(); }

  // Runs one frame through the dispatcher on its own thread and waits for it.
  void send(Link& link, const std::string& frame) {
    // A fresh io_context per frame runs Dispatch to completion, and done.get() rethrows anything
    // Dispatch threw, which is how handler failures reach the tests. Handlers run on the pool
    // rather than here, so every expected call ends in "(pool)".
    asio::io_context io;
    auto done = asio::co_spawn(io, d->Dispatch(link, frame), asio::use_future);
    io.run();
    done.get();
  }
  void record(std::string call) {
    std::lock_guard lock(mu);
    // send runs io.run() on the test thread, so a call made on any other thread came from the pool
    // and is tagged.
    bool onIoThread = std::this_thread::get_id() == testThread;
    calls.push_back(call + (onIoThread ? "" : " (pool)"));
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu);
    // Empties calls while returning them, so each check sees only the calls made since the last
    // one.
    return std::exchange(calls, {});
  }

  asio::thread_pool pool{2};
  std::shared_ptr<LogLines> sink;
  std::shared_ptr<Room> room;
  std::shared_ptr<Conn> conn = std::make_shared<Conn>();
  std::unique_ptr<Dispatcher> d;
  std::mutex mu;
  std::vector<std::string> calls;
  std::thread::id testThread = std::this_thread::get_id();
};

// Each frame's handler calls and log lines are compared per transport. A LAN join is only logged
// as redundant, while a relay join calls connect. disconnected is unknown on the LAN but calls
// disconnect on the relay. Stage messages reach handlers only on the LAN, and the relay logs under
// its own prefix, even for slide commands. State carries over between rows: the laser_active row
// reports 0.25 0.75 because the row before moved that transport's dot there.
TEST_F(DispatcherTest, EachTypeMeansTheSameOnBothTransportsSaveJoinAndDisconnected) {
  struct Case {
    const char* frame;
    std::vector<std::string> lan, relay;        // handler calls
    std::vector<std::string> lanLog, relayLog;  // log lines
  };
  // A slide_cmd with index 2.5 leaves no call and no log line on either side. A blank with a
  // numeric mode still reaches the LAN handler with an empty mode, and its Mode key in capitals is
  // accepted.
  const std::vector<Case> cases = {
      {R"({"type":"slide_cmd","payload":{"action":"goto","index":3}})",
       {"lan slide goto 3 (pool)"},
       {"relay slide goto 3 (pool)"},
       {},
       {"[CloudRelay] 收到翻页指令: goto"}},
      {R"({"type":"laser_move","payload":{"x":0.25,"y":0.75}})",
       {"lan move 0.25 0.75 (pool)"},
       {"relay move 0.25 0.75 (pool)"},
       {},
       {}},
      {R"({"type":"laser_active","payload":{"active":true,"color":"green"}})",
       {"lan active true green at 0.25 0.75 (pool)"},
       {"relay active true green at 0.25 0.75 (pool)"},
       {},
       {}},
      {R"({"type":"join"})",
       {},
       {"relay connect (pool)"},
       {"[WS] Phone sent redundant join for room 012345 (already joined)"},
       {"[CloudRelay] 手机已连接"}},
      {R"({"type":"disconnected"})",
       {},
       {"relay disconnect (pool)"},
       {"Unknown message type: disconnected (payload: <nil>)"},
       {"[CloudRelay] 手机已断开"}},
      {R"({"type":"Ping"})",
       {},
       {},
       {"Unknown message type: Ping (payload: <nil>)"},
       {"[CloudRelay] 未知消息类型: Ping"}},
      {R"({"type":"slide_update","payload":{"a":[1,2]}})",
       {},
       {},
       {"Unknown message type: slide_update (payload: map[a:[1 2]])"},
       {"[CloudRelay] 未知消息类型: slide_update"}},
      {R"([1])",
       {},
       {},
       {"Invalid message: json: cannot unmarshal array into a message object"},
       {"[CloudRelay] 消息解析失败: json: cannot unmarshal array into a message object"}},
      {R"({"type":"slide_cmd","payload":{"index":2.5}})", {}, {}, {}, {}},
      // The stage messages are the web remote's, which only the LAN serves.
      {R"({"type":"stage_hello"})",
       {"lan stage hello (pool)"},
       {},
       {},
       {"[CloudRelay] 未知消息类型: stage_hello"}},
      {R"({"type":"blank","payload":{"Mode":"black"}})",
       {"lan blank black (pool)"},
       {},
       {},
       {"[CloudRelay] 未知消息类型: blank"}},
      {R"({"type":"blank","payload":{"mode":7}})",
       {"lan blank  (pool)"},
       {},
       {},
       {"[CloudRelay] 未知消息类型: blank"}},
  };
  for (const auto& c : cases) {
    for (Via via : {Via::Lan, Via::Relay}) {
      Link link(via);
      // Log lines already in sink before this frame are skipped, so only what this frame logged is
      // compared.
      size_t logFrom = sink->Lines().size();
      send(link, c.frame);
      auto lines = sink->Lines();
      std::vector<std::string> logged(lines.begin() + logFrom, lines.end());
      EXPECT_EQ(takeCalls(), via == Via::Lan ? c.lan : c.relay) << c.frame;
      EXPECT_EQ(logged, via == Via::Lan ? c.lanLog : c.relayLog) << c.frame;
      // No message in the table draws a reply on its own link.
      EXPECT_TRUE(link.replies.empty()) << c.frame;
    }
  }
}

// ping is answered with a type-only pong on the link it came from, on both transports.
TEST_F(DispatcherTest, PingIsAnsweredOnTheLinkItCameFrom) {
  for (Via via : {Via::Lan, Via::Relay}) {
    Link link(via);
    send(link, R"({"type":"ping","payload":{"t":1}})");
    EXPECT_EQ(link.replies, std::vector<std::string>{"pong"});
  }
}

// Each transport keeps its own dot. The relay starts at 0.5 0.5, the start value of a new sync
// state, because the LAN's move to 0.9 0.1 never reaches it. The relay's own move to 0.2 0.3 is
// then where it is turned off and on again, and the LAN is turned on back at 0.9 0.1. No colour is
// sent, so the handler prints an empty one between two spaces.
TEST_F(DispatcherTest, EachPhoneFindsTheLaserWhereItLeftIt) {
  Link lan(Via::Lan), relay(Via::Relay);
  send(lan, R"({"type":"laser_move","payload":{"x":0.9,"y":0.1}})");
  send(relay, R"({"type":"laser_active","payload":{"active":true}})");
  send(relay, R"({"type":"laser_move","payload":{"x":0.2,"y":0.3}})");
  send(relay, R"({"type":"laser_active","payload":{"active":false}})");
  send(lan, R"({"type":"laser_active","payload":{"active":true}})");
  send(relay, R"({"type":"laser_active","payload":{"active":true}})");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "lan move 0.9 0.1 (pool)",
                             "relay active true  at 0.5 0.5 (pool)",
                             "relay move 0.2 0.3 (pool)",
                             "relay active false  at 0.2 0.3 (pool)",
                             "lan active true  at 0.9 0.1 (pool)",
                             "relay active true  at 0.2 0.3 (pool)",
                         }));
  // The room's spot is the LAN's 0.9 0.1, not the relay's later 0.2 0.3.
  SyncState s = room->GetState();
  EXPECT_EQ((LaserSpot{s.LaserX, s.LaserY}), (LaserSpot{0.9, 0.1}))
      << "relay moves stay out of the LAN room's state";
  EXPECT_TRUE(s.LaserActive);
}

// A relay next leaves CurrentSlide at 0 and sends the room's phone nothing. A LAN next steps the
// room from 0 to 1, and the phone gets a slide_update with direction 1 and the room's 10 slides.
TEST_F(DispatcherTest, OnlyTheLanStepsTheRoomAndAnswersTheSlotHolder) {
  Link lan(Via::Lan), relay(Via::Relay);
  send(relay, R"({"type":"slide_cmd","payload":{"action":"next"}})");
  EXPECT_EQ(room->GetState().CurrentSlide, 0);
  EXPECT_TRUE(conn->frames.empty());
  send(lan, R"({"type":"slide_cmd","payload":{"action":"next"}})");
  EXPECT_EQ(room->GetState().CurrentSlide, 1);
  EXPECT_EQ(conn->frames,
            std::vector<std::string>{R"({"type":"slide_update","payload":{"currentSlide":1,)"
                                     R"("totalSlides":10,"direction":1,"hasPPT":false}})"});
}

// An on-click effect played within the slide: the room stays where it is and
// its phone hears of no slide change.
TEST_F(DispatcherTest, AStepWithinTheSlideLeavesTheRoomAndItsPhoneAlone) {
  // With a handler that answers StayedOnSlide, neither next nor prev moves the room or sends its
  // phone a frame.
  d->SetSlideHandler(Via::Lan, [](const SlideCmdPayload&) { return SlideOutcome::StayedOnSlide; });
  Link lan(Via::Lan);
  for (const char* action : {"next", "prev"}) {
    send(lan, fmt::format(R"({{"type":"slide_cmd","payload":{{"action":"{}"}}}})", action));
    EXPECT_EQ(room->GetState().CurrentSlide, 0) << action;
  }
  EXPECT_TRUE(conn->frames.empty());
}

// The presenter said it could not: the room stays, and the LAN phone hears no
// step (the handler has the phones told what the screen shows).
TEST_F(DispatcherTest, AFailedCommandLeavesTheRoomAndItsPhoneAlone) {
  // Failed acts like StayedOnSlide for the room: neither next nor goto 4 moves it, and the phone
  // gets nothing.
  d->SetSlideHandler(Via::Lan, [](const SlideCmdPayload&) { return SlideOutcome::Failed; });
  Link lan(Via::Lan);
  for (const char* cmd : {R"({"action":"next"})", R"({"action":"goto","index":4})"}) {
    send(lan, fmt::format(R"({{"type":"slide_cmd","payload":{}}})", cmd));
    EXPECT_EQ(room->GetState().CurrentSlide, 0) << cmd;
  }
  EXPECT_TRUE(conn->frames.empty());
}

// Exceptions from the relay slide handler and the LAN move handler come out of Dispatch and so out
// of send. The LAN active slot is nullptr, so laser_active on the LAN calls nothing and the room's
// LaserActive stays false.
TEST_F(DispatcherTest, AHandlerFailureComesOutToTheTransport) {
  d->SetSlideHandler(
      Via::Relay, [](const SlideCmdPayload&) -> SlideOutcome { throw std::runtime_error("boom"); });
  d->SetLaserHandlers(
      Via::Lan, [](double, double) { throw std::runtime_error("bang"); }, nullptr);
  Link lan(Via::Lan), relay(Via::Relay);
  EXPECT_THROW(send(relay, R"({"type":"slide_cmd","payload":{"action":"next"}})"),
               std::runtime_error);
  EXPECT_THROW(send(lan, R"({"type":"laser_move"})"), std::runtime_error);
  send(lan, R"({"type":"laser_active"})");  // an empty slot is skipped
  EXPECT_FALSE(room->GetState().LaserActive);
}

// Unlike the relay above, a LAN slide handler that throws is caught and logged under [PANIC]. The
// room still steps from 0 to 1 and sends its phone one frame.
TEST_F(DispatcherTest, ALanPhoneIsAnsweredEvenWhenThePresenterBlowsUp) {
  d->SetSlideHandler(
      Via::Lan, [](const SlideCmdPayload&) -> SlideOutcome { throw std::runtime_error("boom"); });
  Link lan(Via::Lan);
  send(lan, R"({"type":"slide_cmd","payload":{"action":"next"}})");
  EXPECT_EQ(room->GetState().CurrentSlide, 1);
  EXPECT_EQ(conn->frames.size(), 1u);
  auto lines = sink->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[PANIC] slide-cmd recovered: boom"),
            lines.end());
}

// state_request is answered only on the asking link, with the state handler's result encoded as a
// slide_update that leaves out the empty notes. The room's phone receives nothing and the slide is
// unchanged. A LAN with no state handler sends no reply at all.
TEST_F(DispatcherTest, AStateRequestIsAnsweredToItsSenderAloneAndMovesNothing) {
  for (Via via : {Via::Lan, Via::Relay}) {
    d->SetStateHandler(via, [this] {
      record("state");
      // In order: current slide 4, total 9, direction 1, title "T", empty notes and hasPPT true,
      // matching the reply expected below.
      return SlideUpdatePayload{4, 9, 1, "T", "", true};
    });
  }
  SyncState before = room->GetState();
  for (Via via : {Via::Lan, Via::Relay}) {
    Link link(via);
    send(link, R"({"type":"state_request"})");
    EXPECT_EQ(link.replies, std::vector<std::string>{
                                R"({"type":"slide_update","payload":{"currentSlide":4,)"
                                R"("totalSlides":9,"direction":1,"title":"T","hasPPT":true}})"});
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"state (pool)"});
  }
  EXPECT_TRUE(conn->frames.empty()) << "the slot holder hears nothing of another's request";
  EXPECT_EQ(room->GetState().CurrentSlide, before.CurrentSlide);

  d->SetStateHandler(Via::Lan, nullptr);
  Link lan(Via::Lan);
  send(lan, R"({"type":"state_request"})");
  EXPECT_TRUE(lan.replies.empty());
}

}  // namespace
}  // namespace polanvik::phone
