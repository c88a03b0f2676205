// Phone sessions end to end in-process: the real HTTP server and router on a
// loopback port, "/ws" handed to Server::HandleWS, and Beast WebSocket clients
// playing the phones.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/takeover.h"
#include "log_capture.h"
#include "server/server.h"

namespace polanvik::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace phone;

// Checks pred every 5 ms for up to 10 s, then once more after the deadline, so a condition that
// turns true at the very end still counts.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Gives the server clocks the test controls. Both readers capture this, so the FakeClock must
// outlive the server; fake is declared first in SessionTest and so is destroyed last. advance
// moves only the monotonic time and the wall time stays fixed, which is why every "joined"
// timestamp reads 1700000000000.
struct FakeClock {
  std::atomic<int64_t> monoNs{1'000'000'000};
  std::atomic<int64_t> wallMs{1'700'000'000'000};
  Clock clock() {
    return Clock{
        [this] {
          return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monoNs.load()));
        },
        [this] { return wallMs.load(); }};
  }
  void advance(std::chrono::nanoseconds d) { monoNs += d.count(); }
};

// A phone: a blocking WebSocket client whose reads give up after 10 s.
class Phone {
 public:
  // Connects and completes the WebSocket handshake synchronously on the Phone's own io_context.
  // The target carries the room code as a query string.
  Phone(int port, const std::string& target) : ws_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }

  void Send(const std::string& text) {
    // The frame type is set before each write, since Send and SendBinary share one stream.
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void SendBinary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  std::string Read() {
    beast::flat_buffer buf;
    auto ec = readOne(buf);
    // Any read error throws, a close included, so tests that expect the connection to end use
    // ReadEnd instead.
    if (ec) throw std::runtime_error("read failed: " + ec.message());
    return beast::buffers_to_string(buf.data());
  }
  // The error that ends the next read (success means a message came instead).
  boost::system::error_code ReadEnd() {
    beast::flat_buffer buf;
    return readOne(buf);
  }
  // Sends "ping" and returns everything that arrives before its "pong".
  std::vector<std::string> UntilPong() {
    // The server answers one phone's messages in order. Anything arriving before the pong was
    // therefore sent in reply to earlier messages or broadcast meanwhile, and an empty result
    // shows they drew no reply.
    Send(R"({"type":"ping"})");
    std::vector<std::string> before;
    for (std::string m = Read(); m != R"({"type":"pong"})"; m = Read()) before.push_back(m);
    return before;
  }
  void Close() { ws_.close(websocket::close_code::normal); }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  // Reads one message, giving up after 10 s so a missing reply fails the test
  // instead of hanging it.
  boost::system::error_code readOne(beast::flat_buffer& buf) {
    boost::system::error_code result;
    bool done = false;
    // The handler captures result and done by reference, so it must have run before this function
    // returns, whether on success or on timeout.
    ws_.async_read(buf, [&](boost::system::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    // run_for leaves the io_context stopped when it returns, so each read restarts it first.
    io_.restart();
    io_.run_for(10s);
    if (!done) {
      boost::system::error_code ignored;
      // Cancelling the socket makes the pending read finish with an error. Running the context to
      // completion then lets its handler run before the locals it refers to are gone.
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      throw std::runtime_error("no message within 10 s");
    }
    return result;
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// Starts the real server with a fixed room code and a FakeClock, serves it on a loopback port from
// ioThreads() threads, and captures every log line. Subclasses override ioThreads or tune to
// change the thread count or the options before NewServer builds the server.
class SessionTest : public ::testing::Test {
 protected:
  virtual int ioThreads() const { return 2; }
  virtual void tune(ServerOptions&) {}

  void SetUp() override {
    sink = std::make_shared<LogLines>();
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    spdlog::set_default_logger(logger);

    ServerOptions o;
    o.rooms.clock = fake.clock();
    // Every room gets the code 012345, which join() and the tests' targets use.
    o.rooms.generateCode = [] { return std::string("012345"); };
    // GuessingIsShutOutButAGoodPhoneIsNot relies on these limits: three wrong codes in a row shut
    // out even the right one, and five minutes of FakeClock time let a phone back in.
    o.guesses = GuessLimits{3, 1min, 5min};
    tune(o);
    srv = NewServer(rt, o);

    auto router = std::make_shared<http::Router>();
    router->HandleTakeover(
        "/ws", [s = srv](std::unique_ptr<http::Takeover> t) { s->HandleWS(std::move(t)); });
    // Port 0 lets the system choose a free port, which BoundPort reads back for the phones.
    auto l = http::Listen(rt.io, 0);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener = *l;
    port = static_cast<int>(http::BoundPort(listener));
    http::Serve(listener, router, nullptr);
    for (int i = 0; i < ioThreads(); ++i) {
      // Each I/O thread records its id before running, so a test can tell whether a handler was
      // called on one of them.
      threads.emplace_back([this] {
        {
          std::lock_guard lock(idsMu);
          ioIds.insert(std::this_thread::get_id());
        }
        rt.io.run();
      });
    }
  }

  void TearDown() override {
    // Dropping the work guard lets run return once idle, and stop ends it regardless. The blocking
    // pool is joined only after the I/O threads have joined.
    work.reset();
    rt.io.stop();
    for (auto& t : threads) t.join();
    rt.blocking.join();
  }

  std::unique_ptr<Phone> join() {
    auto p = std::make_unique<Phone>(port, "/ws?code=012345");
    std::string joined = p->Read();
    EXPECT_NE(joined.find(R"("success":true)"), std::string::npos) << joined;
    return p;
  }

  bool logged(const std::string& line) {
    auto lines = sink->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool loggedPrefix(const std::string& prefix) {
    for (const auto& l : sink->Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  FakeClock fake;
  Runtime rt;
  // Keeps rt.io.run from returning for lack of work before the first phone connects.
  asio::executor_work_guard<asio::io_context::executor_type> work{rt.io.get_executor()};
  std::vector<std::thread> threads;
  std::mutex idsMu;
  std::set<std::thread::id> ioIds;
  std::shared_ptr<LogLines> sink;
  std::shared_ptr<Server> srv;
  std::shared_ptr<http::Listener> listener;
  int port = 0;
};

// The short update that answers a slide_cmd, with no title or notes, fixed at 10 slides and hasPPT
// false.
std::string shortUpdate(int current, int direction) {
  return R"({"type":"slide_update","payload":{"currentSlide":)" + std::to_string(current) +
         R"(,"totalSlides":10,"direction":)" + std::to_string(direction) + R"(,"hasPPT":false}})";
}

TEST_F(SessionTest, MissingCodeGetsErrorAndAClosedConnection) {
  // Each target lacks a usable code: it has none, an empty one, or one under another name.
  for (const char* target : {"/ws", "/ws?code=", "/ws?other=1"}) {
    Phone p(port, target);
    EXPECT_EQ(
        p.Read(),
        R"({"type":"error","payload":{"code":"MISSING_CODE","message":"Room code is required"}})")
        << target;
    auto end = p.ReadEnd();
    EXPECT_TRUE(end) << target;
    // The connection ends in an error other than a clean close: the server sends the error message
    // and drops the connection without a close frame.
    EXPECT_NE(end, websocket::error::closed) << "no close frame is sent: " << target;
  }
  EXPECT_FALSE(srv->HasPhone());
}

// A refusal carries a zeroed state and the error text, and the connection then ends.
const std::string kFailedJoined =
    R"({"type":"joined","payload":{"success":false,"state":{"currentSlide":0,"totalSlides":0,)"
    R"("slideDirection":0,"laserX":0,"laserY":0,"laserActive":false,"phoneConnected":false,)"
    R"("hasPPT":false,"timestamp":0},"error":"Room code is invalid or expired"}})";

TEST_F(SessionTest, UnknownCodeIsRefused) {
  Phone p(port, "/ws?code=999999");
  EXPECT_EQ(p.Read(), kFailedJoined);
  EXPECT_TRUE(p.ReadEnd());
  EXPECT_FALSE(srv->HasPhone());
}

TEST_F(SessionTest, JoinAnswersWithTheRoomStateAfterFillingTheSlot) {
  Phone p(port, "/ws?code=012345");
  // phoneConnected is already true in the reply, so the slot is filled before the answer is built.
  // The laser starts at 0.5, 0.5 and inactive.
  EXPECT_EQ(p.Read(),
            R"({"type":"joined","payload":{"success":true,"roomCode":"012345","state":{)"
            R"("currentSlide":0,"totalSlides":10,"slideDirection":1,"laserX":0.5,"laserY":0.5,)"
            R"("laserActive":false,"phoneConnected":true,"hasPPT":false,)"
            R"("timestamp":1700000000000}}})");
  EXPECT_TRUE(srv->HasPhone());
  EXPECT_TRUE(logged("Phone connected to room 012345"));
  EXPECT_EQ(p.UntilPong(), std::vector<std::string>{});
}

TEST_F(SessionTest, TheServersRoomAdmitsPhonesForTheWholeRun) {
  // Even after 31 minutes and then 24 hours, each followed by a sweep, the server's room still
  // accepts the fixed code.
  fake.advance(31min);
  srv->Rooms()->Sweep();
  join()->Close();
  fake.advance(24h);
  srv->Rooms()->Sweep();
  auto late = join();
  EXPECT_TRUE(srv->HasPhone());
}

TEST_F(SessionTest, SlideCommandsStepTheRoomAndAnswerShort) {
  std::mutex mu;
  std::vector<SlideCmdPayload> calls;
  std::atomic<bool> offIoThread{true}, underCommandMutex{true};
  // Runs for every slide_cmd and records whether it ran on an I/O thread and whether the command
  // mutex was held meanwhile. It always reports a step.
  srv->SetSlideHandler([&](const SlideCmdPayload& cmd) {
    {
      std::lock_guard lock(idsMu);
      if (ioIds.count(std::this_thread::get_id())) offIoThread = false;
    }
    // Another thread must not get the command mutex while the handler runs.
    if (std::async(std::launch::async, [&] {
          bool got = srv->Phones()->CommandMutex().try_lock();
          if (got) srv->Phones()->CommandMutex().unlock();
          return got;
        }).get()) {
      underCommandMutex = false;
    }
    std::lock_guard lock(mu);
    calls.push_back(cmd);
    return SlideOutcome::Stepped;
  });
  auto p = join();

  struct Step {
    const char* send;
    int current, direction;
  };
  // Room state follows the table on 10 slides. prev at 0 stays at 0 with direction 1, and next
  // gives 1. goto 5 gives 5, and a second goto 5 keeps 5 but turns direction to -1. Indexes 10 and
  // -1 and the actions first and Next leave 5, -1. goto 9.0 counts as 9, next at 9 stays, and prev
  // gives 8, -1.
  std::vector<Step> steps = {
      {R"({"action":"prev"})", 0, 1},  // first slide: unchanged
      {R"({"action":"next"})", 1, 1},
      {R"({"action":"goto","index":5})", 5, 1},
      {R"({"action":"goto","index":5})", 5, -1},  // goto the current slide
      {R"({"action":"goto","index":10})", 5, -1},
      {R"({"action":"goto","index":-1})", 5, -1},
      {R"({"action":"first"})", 5, -1},
      {R"({"action":"Next"})", 5, -1},
      {R"({"action":"goto","index":9.0})", 9, 1},
      {R"({"action":"next"})", 9, 1},  // last slide: unchanged
      {R"({"action":"prev"})", 8, -1},
  };
  for (const auto& s : steps) {
    p->Send(std::string(R"({"type":"slide_cmd","payload":)") + s.send + "}");
    EXPECT_EQ(p->Read(), shortUpdate(s.current, s.direction)) << s.send;
  }
  p->Send(R"({"type":"slide_cmd"})");
  EXPECT_EQ(p->Read(), shortUpdate(8, -1)) << "no payload still answers";

  std::lock_guard lock(mu);
  // The handler is called for every command, out-of-range and unknown ones included. The
  // payload-less one arrives with an empty Action and Index 0.
  ASSERT_EQ(calls.size(), steps.size() + 1);
  EXPECT_EQ(calls[2].Action, "goto");
  EXPECT_EQ(calls[2].Index, 5);
  EXPECT_EQ(calls[4].Index, 10) << "out-of-range index passed on as received";
  EXPECT_EQ(calls[5].Index, -1);
  EXPECT_EQ(calls.back().Action, "");
  EXPECT_EQ(calls.back().Index, 0);
  EXPECT_TRUE(offIoThread) << "the slide handler blocks; it must not run on an I/O thread";
  EXPECT_TRUE(underCommandMutex);
  EXPECT_EQ(srv->GetRoom()->GetState().CurrentSlide, 8);
}

// A fractional or string index, a string payload, a string coordinate and a numeric flag are each
// dropped: no handler call, no reply and no log line.
TEST_F(SessionTest, BadPayloadsAreDroppedSilently) {
  std::atomic<int> calls{0};
  srv->SetSlideHandler([&](const SlideCmdPayload&) {
    calls++;
    return SlideOutcome::Stepped;
  });
  srv->SetLaserHandlers([&](double, double) { calls++; },
                        [&](bool, const std::string&) { calls++; });
  auto p = join();
  size_t linesBefore = sink->Lines().size();
  for (const char* m : {
           R"({"type":"slide_cmd","payload":{"action":"goto","index":2.5}})",
           R"({"type":"slide_cmd","payload":{"action":"goto","index":"3"}})",
           R"({"type":"slide_cmd","payload":"next"})",
           R"({"type":"laser_move","payload":{"x":"0.5","y":0}})",
           R"({"type":"laser_active","payload":{"active":1}})",
       }) {
    p->Send(m);
  }
  EXPECT_EQ(p->UntilPong(), std::vector<std::string>{});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sink->Lines().size(), linesBefore);
  EXPECT_FALSE(srv->GetRoom()->GetState().LaserActive);
}

// Each handler reads the room state inside its own call, which shows that the room was updated
// first.
TEST_F(SessionTest, LaserMessagesUpdateTheRoomBeforeTheHandlers) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto room = srv->GetRoom();
  srv->SetLaserHandlers(
      [&](double x, double y) {
        SyncState s = room->GetState();
        std::lock_guard lock(mu);
        seen.push_back(
            fmt::format("move {} {} stored {} {} {}", x, y, s.LaserX, s.LaserY, s.LaserActive));
      },
      [&](bool active, const std::string& color) {
        SyncState s = room->GetState();
        std::lock_guard lock(mu);
        seen.push_back(fmt::format("active {} '{}' stored {}", active, color, s.LaserActive));
      });
  auto p = join();
  p->Send(R"({"type":"laser_move","payload":{"x":0.25,"y":0.75}})");
  p->Send(R"({"type":"laser_active","payload":{"active":false,"color":"green"}})");
  p->Send(R"({"type":"laser_active","payload":{"ACTIVE":true}})");
  p->Send(R"({"type":"laser_move"})");
  EXPECT_EQ(p->UntilPong(), std::vector<std::string>{}) << "laser messages get no reply";
  {
    std::lock_guard lock(mu);
    // A move turns the laser on, a missing color gives '', the key ACTIVE is read as active, and a
    // move without a payload goes to 0, 0.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "move 0.25 0.75 stored 0.25 0.75 true", "active false 'green' stored false",
                        "active true '' stored true", "move 0 0 stored 0 0 true"}));
  }

  // A second phone sees the laser in its "joined" state.
  p->Send(R"({"type":"laser_move","payload":{"x":0.5,"y":1e-7}})");
  // Waiting for the pong makes sure the move is stored before the second phone joins.
  p->UntilPong();
  Phone second(port, "/ws?code=012345");
  std::string joined = second.Read();
  // The tiny y value comes back as 1e-7, not rounded to zero.
  EXPECT_NE(joined.find(R"("laserX":0.5,"laserY":1e-7,"laserActive":true)"), std::string::npos)
      << joined;
}

TEST_F(SessionTest, OddMessagesAreLoggedAndTheSessionGoesOn) {
  auto p = join();
  // A join on an open session is logged as redundant. Unknown types, even with a case or spacing
  // change, are logged with the payload in map form or as <nil>, and a message without a type logs
  // an empty name.
  p->Send(R"({"type":"join","payload":{"code":"000000"}})");
  p->Send(R"({"type":"Ping","payload":{"b":[1,2.5],"a":"x"}})");
  p->Send(R"({"type":"ping "})");
  p->Send(R"({"type":"pong"})");
  p->Send(R"({"payload":1})");
  p->Send("not json");
  p->Send("[1,2]");
  p->Send(R"({"type":7})");
  p->SendBinary("{\"type\":\"ping\",\"payload\":\"\xff\"}");
  EXPECT_EQ(p->UntilPong(), std::vector<std::string>{});
  p->SendBinary(R"({"type":"ping"})");
  EXPECT_EQ(p->Read(), R"({"type":"pong"})") << "binary frames are read like text";

  EXPECT_TRUE(logged("[WS] Phone sent redundant join for room 012345 (already joined)"));
  EXPECT_TRUE(logged("Unknown message type: Ping (payload: map[a:x b:[1 2.5]])"));
  EXPECT_TRUE(logged("Unknown message type: ping  (payload: <nil>)"));
  EXPECT_TRUE(logged("Unknown message type: pong (payload: <nil>)"));
  EXPECT_TRUE(logged("Unknown message type:  (payload: 1)"));
  int invalid = 0;
  for (const auto& l : sink->Lines())
    if (l.rfind("Invalid message: ", 0) == 0) invalid++;
  // The remaining four messages each log one "Invalid message" line, and none of them ends the
  // session.
  EXPECT_EQ(invalid, 4);
  EXPECT_TRUE(srv->HasPhone());
}

TEST_F(SessionTest, DisconnectClearsTheSlotAndTheLaserOnce) {
  std::atomic<int> disconnects{0};
  srv->SetPhoneDisconnectHandler([&] { disconnects++; });
  auto p = join();
  p->Send(R"({"type":"laser_active","payload":{"active":true}})");
  p->UntilPong();
  EXPECT_TRUE(srv->GetRoom()->GetState().LaserActive);
  // A clean close clears the slot and the laser and calls the disconnect handler exactly once.
  p->Close();
  ASSERT_TRUE(eventually([&] { return logged("Phone disconnected from room 012345"); }));
  EXPECT_EQ(disconnects, 1);
  SyncState s = srv->GetRoom()->GetState();
  EXPECT_FALSE(s.PhoneConnected);
  EXPECT_FALSE(s.LaserActive);
  EXPECT_TRUE(logged("WebSocket read error: websocket: close 1000 (normal)"));
}

TEST_F(SessionTest, TheNewestPhoneHoldsTheSlotAndAnOlderEndLeavesIt) {
  std::atomic<int> disconnects{0};
  srv->SetPhoneDisconnectHandler([&] { disconnects++; });
  // Each join takes the slot from the phone before it. Commands from the displaced phone are still
  // carried out but answered to the holder, and broadcasts reach only the holder.
  auto first = join();
  auto second = join();
  first->Send(R"({"type":"slide_cmd","payload":{"action":"next"}})");
  EXPECT_EQ(second->Read(), shortUpdate(1, 1)) << "the short answer goes to the slot holder";
  EXPECT_EQ(first->UntilPong(), std::vector<std::string>{});

  srv->BroadcastSlideUpdate(3, 10, 1, "Title", "", false);
  EXPECT_EQ(second->Read(),
            R"({"type":"slide_update","payload":{"currentSlide":3,"totalSlides":10,)"
            R"("direction":1,"title":"Title","hasPPT":false}})");
  EXPECT_EQ(first->UntilPong(), std::vector<std::string>{});

  second->Send(R"({"type":"laser_active","payload":{"active":true}})");
  second->UntilPong();
  // The displaced phone's close is logged but leaves the slot, the laser and the disconnect count
  // untouched.
  first->Close();
  ASSERT_TRUE(eventually([&] { return logged("Phone disconnected from room 012345"); }));
  EXPECT_TRUE(logged("WebSocket read error: websocket: close 1000 (normal)"));
  EXPECT_TRUE(srv->HasPhone()) << "the displaced phone's end leaves the live one in the slot";
  EXPECT_TRUE(srv->GetRoom()->GetState().LaserActive);
  EXPECT_EQ(disconnects, 0);
  // An empty title is left out of the update, whereas "Title" was included above.
  srv->BroadcastSlideUpdate(4, 10, 1, "", "", false);
  EXPECT_EQ(second->Read(),
            R"({"type":"slide_update","payload":{"currentSlide":4,"totalSlides":10,)"
            R"("direction":1,"hasPPT":false}})");

  // Only the holder's end clears the slot and the laser and counts as a disconnect.
  second->Close();
  ASSERT_TRUE(eventually([&] { return !srv->HasPhone(); }));
  EXPECT_FALSE(srv->GetRoom()->GetState().LaserActive);
  EXPECT_TRUE(eventually([&] { return disconnects == 1; }));
}

TEST_F(SessionTest, MessagesOverTheLimitEndOnlyThatSession) {
  std::atomic<int> disconnects{0};
  srv->SetPhoneDisconnectHandler([&] { disconnects++; });
  auto bystander = join();
  auto big = join();

  std::string exact = R"({"type":"ping"})";
  // Padding with spaces after the JSON makes the message exactly kMaxMessageBytes long while
  // keeping it valid.
  exact.resize(kMaxMessageBytes, ' ');
  big->Send(exact);
  EXPECT_EQ(big->Read(), R"({"type":"pong"})") << "64 KiB exactly is fine";

  // One byte more, and the server closes only this session with code too_big and counts its
  // disconnect; the bystander keeps getting answers.
  big->Send(exact + " ");
  auto end = big->ReadEnd();
  EXPECT_EQ(end, websocket::error::closed);
  EXPECT_EQ(big->ws().reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(eventually([&] { return disconnects == 1; }));
  EXPECT_TRUE(logged("WebSocket read error: websocket: read limit exceeded"));
  EXPECT_EQ(bystander->UntilPong(), std::vector<std::string>{});
}

TEST_F(SessionTest, BrokenConnectionsEndTheirSessionCleanly) {
  std::atomic<int> disconnects{0};
  srv->SetPhoneDisconnectHandler([&] { disconnects++; });
  auto bystander = join();
  {
    // Invalid UTF-8 in a text frame: the WebSocket layer closes with 1007.
    auto p = join();
    p->Send("{\"type\":\"\xc3\x28\"}");
    EXPECT_TRUE(p->ReadEnd());
  }
  // Only the slot holder's end counts, so the next phone joins after it.
  ASSERT_TRUE(eventually([&] { return disconnects == 1; }));
  {
    // Dropped in the middle of a frame.
    auto p = join();
    const unsigned char partial[] = {0x81, 0xFE, 0x01, 0x00, 1, 2, 3, 4, '{', '"'};
    asio::write(p->ws().next_layer(), asio::buffer(partial, sizeof partial));
    // Closing the TCP socket without a close frame leaves the server reading an unexpected end of
    // stream, logged as close 1006.
    p->ws().next_layer().close();
  }
  ASSERT_TRUE(eventually([&] { return disconnects == 2; }));
  EXPECT_TRUE(
      logged("WebSocket read error: websocket: close 1006 (abnormal closure): "
             "unexpected EOF"));
  EXPECT_EQ(bystander->UntilPong(), std::vector<std::string>{});
}

TEST_F(SessionTest, PlainHttpOnWsIsRefusedByTheWebSocketLayer) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // A plain GET without upgrade headers: the server answers 400 and logs the failed upgrade
  // without filling the slot.
  std::string req = "GET /ws?code=012345 HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
  asio::streambuf buf;
  asio::read_until(s, buf, "\r\n");
  std::string status(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  EXPECT_EQ(status.substr(0, 12), "HTTP/1.1 400");
  EXPECT_TRUE(eventually([&] { return loggedPrefix("WebSocket upgrade failed: "); }));
  EXPECT_FALSE(srv->HasPhone());
}

TEST_F(SessionTest, GuessingIsShutOutButAGoodPhoneIsNot) {
  {
    Phone wrong(port, "/ws?code=111111");
    EXPECT_EQ(wrong.Read(), kFailedJoined);
  }
  join()->Close();  // a right code clears the count
  for (int i = 0; i < 2; ++i) {
    Phone wrong(port, "/ws?code=11111" + std::to_string(i));
    EXPECT_EQ(wrong.Read(), kFailedJoined);
  }
  join()->Close();  // two mistakes, then the right code: fine

  // Three wrong codes in a row reach the limit.
  for (int i = 0; i < 3; ++i) {
    Phone wrong(port, "/ws?code=22222" + std::to_string(i));
    EXPECT_EQ(wrong.Read(), kFailedJoined);
  }
  {
    Phone right(port, "/ws?code=012345");
    EXPECT_EQ(right.Read(), kFailedJoined) << "after the limit even the right code is refused";
  }
  // Five minutes of FakeClock time lift the shutout.
  fake.advance(5min);
  auto back = join();
  EXPECT_TRUE(srv->HasPhone());
}

TEST_F(SessionTest, BroadcastsRacingRepliesNeverCorruptAFrame) {
  auto p = join();
  // Four threads broadcast 250 updates each with a 700-character title while the phone sends 1000
  // pings, so broadcasts and pong replies are written concurrently to one socket.
  constexpr int kThreads = 4, kPerThread = 250, kPings = 1000;
  // Large frames, but all of them together within one phone's send queue.
  std::string title(700, 'T');
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        srv->BroadcastSlideUpdate(i, 1000 + t, 1, title, "n", true);
    });
  }
  for (int i = 0; i < kPings; ++i) p->Send(R"({"type":"ping"})");
  for (auto& s : senders) s.join();

  int pongs = 0;
  std::vector<int> lastSeen(kThreads, -1);
  int updates = 0;
  // Reads until every pong and every update has arrived. Each message must parse as JSON, and each
  // thread's currentSlide must rise by one, starting from -1.
  while (pongs < kPings || updates < kThreads * kPerThread) {
    std::string m = p->Read();
    auto v = json::Parse(m);
    ASSERT_TRUE(v.ok()) << "corrupt frame: " << m.substr(0, 80);
    if ((*v)["type"] == "pong") {
      ++pongs;
      continue;
    }
    ASSERT_EQ((*v)["type"], "slide_update");
    int t = (*v)["payload"]["totalSlides"].get<int>() - 1000;
    int cur = (*v)["payload"]["currentSlide"].get<int>();
    ASSERT_EQ((*v)["payload"]["title"], title);
    EXPECT_EQ(cur, lastSeen[t] + 1) << "one thread's broadcasts arrive in order";
    lastSeen[t] = cur;
    ++updates;
  }
  EXPECT_EQ(pongs, kPings);
  EXPECT_EQ(updates, kThreads * kPerThread);
}

// With a single I/O thread a slide handler on that thread would stall every
// other phone; it runs on the blocking pool instead.
// A short keep-alive, so that a vanished phone shows within a second.
class KeepAliveSessionTest : public SessionTest {
 protected:
  void tune(ServerOptions& o) override { o.idleTimeout = 600ms; }
};

// A small send queue per phone.
class QueueSessionTest : public SessionTest {
 protected:
  // 64 × 1024 = 65536 bytes, the figure in the log line the test waits for.
  void tune(ServerOptions& o) override { o.maxQueuedBytes = 64 * 1024; }
};

TEST_F(KeepAliveSessionTest, AVanishedPhoneIsNoticedAndALiveIdleOneIsNot) {
  std::atomic<int> disconnects{0};
  srv->SetPhoneDisconnectHandler([&] { disconnects++; });
  // The vanished phone never reads again and is dropped within 3 s. The idle phone below waits in
  // Read for 2 s, more than three 600 ms idle timeouts, and must stay.
  auto vanished = join();  // reads nothing more, so it answers no ping
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !srv->HasPhone(); }));
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, 3s);
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(loggedPrefix("WebSocket read error: ")) << "the usual end of a session";
  EXPECT_TRUE(logged("Phone disconnected from room 012345"));

  // A phone that is idle but alive answers the pings while it waits to read.
  auto idle = join();
  std::thread later([&] {
    std::this_thread::sleep_for(2s);
    srv->BroadcastSlideUpdate(2, 10, 1, "", "", false);
  });
  EXPECT_NE(idle->Read().find(R"("currentSlide":2)"), std::string::npos);
  later.join();
  EXPECT_TRUE(srv->HasPhone()) << "three idle timeouts later, still there";
}

TEST_F(QueueSessionTest, APhoneThatStopsReadingIsDroppedOnceItsQueueIsFull) {
  std::atomic<int> disconnects{0};
  srv->SetPhoneDisconnectHandler([&] { disconnects++; });
  auto sender = join();
  auto stalled = join();  // holds the slot and never reads
  std::string notes(10000, 'n');
  // Broadcasts 10000-byte notes until the stalled slot holder is dropped, pausing every 100 rounds
  // so the I/O threads can drain. The 5000 rounds bound the loop.
  for (int i = 0; i < 5000 && srv->HasPhone(); ++i) {
    srv->BroadcastSlideUpdate(i % 10, 10, 1, "", notes, false);
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return !srv->HasPhone(); })) << "dropped, not buffered without end";
  EXPECT_TRUE(eventually([&] {
    return logged("WebSocket read error: send queue over 65536 bytes: phone not reading");
  }));
  EXPECT_TRUE(eventually([&] { return disconnects == 1; }));
  EXPECT_EQ(sender->UntilPong(), std::vector<std::string>{}) << "the other phone is unaffected";
}

class SingleIoThreadSessionTest : public SessionTest {
 protected:
  int ioThreads() const override { return 1; }
};

TEST_F(SingleIoThreadSessionTest, ASlowPresenterHoldsBackOnlyItsOwnPhone) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  // The handler blocks until the test sets release.
  srv->SetSlideHandler([&](const SlideCmdPayload&) {
    entered = true;
    released.wait();
    return SlideOutcome::Stepped;
  });
  auto slow = join();
  // The other phone joins last and so holds the slot.
  Phone other(port, "/ws?code=012345");
  other.Read();
  slow->Send(R"({"type":"slide_cmd","payload":{"action":"next"}})");
  slow->Send(R"({"type":"ping"})");
  // While the handler is blocked, the single I/O thread must still be free, which the other
  // phone's pong shows.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The other phone is served while the handler is still busy.
  other.Send(R"({"type":"ping"})");
  EXPECT_EQ(other.Read(), R"({"type":"pong"})");
  release.set_value();
  // The slow phone's messages stay in order: the step's answer went to the slot
  // holder (the other phone), the pong comes after the command.
  EXPECT_EQ(slow->Read(), R"({"type":"pong"})");
  EXPECT_EQ(other.Read(), shortUpdate(1, 1));
}

}  // namespace
}  // namespace polanvik::server
