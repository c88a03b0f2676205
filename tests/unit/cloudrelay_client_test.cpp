// The relay client against the TLS relay stand-in (tests/support/relay), over
// loopback with a test CA named in SSL_CERT_FILE.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "cloudrelay/client.h"
#include "phone/dispatcher.h"
#include "phone/room.h"
#include "relay_harness.h"

namespace polanvik::cloudrelay {
namespace {

using namespace std::chrono_literals;
using relaytest::Is;
using relaytest::Json;
using relaytest::RelayProcess;
using Clock = std::chrono::steady_clock;

// Runs a cloudrelay Client against a relay process from the test harness, over loopback TLS, and
// checks three things: what the relay recorded (events and desktop frames), what the client
// logged, and which handlers it called. Each test gets a fresh relay, a default logger whose
// LogSink keeps every payload with its arrival time, and two threads running rt_.io. Calls records
// handler invocations in order. Tests take counts or indexes first, act, and then wait from those
// indexes, so output from earlier steps never satisfies a later wait. onIOThread is set only on
// the fixture's io_context threads, so a handler run there is recorded with a marker and fails the
// exact-string expectations.
thread_local bool onIOThread = false;

// Every log message, with the time it was written.
class LogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // One recorded payload. `at` is taken when the sink receives it, and the timing tests subtract
  // these to measure delays.
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  // Returns a copy made under the lock, so callers can index it while the client keeps logging.
  std::vector<Line> Lines() const {
    std::lock_guard lk(linesMu_);
    return lines_;
  }
  size_t Size() const {
    std::lock_guard lk(linesMu_);
    return lines_.size();
  }
  // Lines from index `from` on that start with `prefix`.
  std::vector<Line> Matching(const std::string& prefix, size_t from = 0) const {
    std::vector<Line> out;
    std::lock_guard lk(linesMu_);
    // A `from` past the end gives an empty result.
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].text.starts_with(prefix)) out.push_back(lines_[i]);
    return out;
  }
  // Waits until `count` lines from `from` on start with `prefix`.
  bool WaitFor(const std::string& prefix, size_t count, std::chrono::milliseconds timeout,
               size_t from = 0) {
    std::unique_lock lk(linesMu_);
    // The predicate recounts from `from` on every wakeup. sink_it_ notifies after each line, and a
    // zero timeout just checks the current state.
    return cv_.wait_for(lk, timeout, [&] {
      size_t n = 0;
      for (size_t i = from; i < lines_.size(); ++i) n += lines_[i].text.starts_with(prefix);
      return n >= count;
    });
  }

 protected:
  // base_sink already serialises sink_it_ with its own mutex, but the readers here don't take that
  // one, so linesMu_ guards lines_ as well. Only the payload is stored, so the logger's pattern
  // never affects prefix matching.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(linesMu_);
    lines_.push_back({std::string(msg.payload.data(), msg.payload.size()), Clock::now()});
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex linesMu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// What the handlers were called with, in order.
class Calls {
 public:
  void Add(std::string call) {
    // The tag comes from the calling thread's flag. A test expecting "slide next 0" therefore also
    // asserts that the handler did not run on an I/O thread.
    if (onIOThread) call += " (on an I/O thread)";
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::vector<std::string> From(size_t from) const {
    std::lock_guard lk(mu_);
    // `from` is clamped to the size, so an index past the end gives an empty vector rather than an
    // invalid iterator.
    return {calls_.begin() + std::min(from, calls_.size()), calls_.end()};
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  bool WaitFor(const std::string& call, std::chrono::milliseconds timeout, size_t from = 0) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      // The search starts at the clamped `from`, so a matching call recorded earlier doesn't
      // count.
      return std::find(calls_.begin() + std::min(from, calls_.size()), calls_.end(), call) !=
             calls_.end();
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Upper bound for every wait that should succeed quickly. Tests that expect nothing within a span
// pass their own timeouts.
constexpr auto kWait = 10s;
const std::string kCode = "042917";
// The first frame the client must send on each connection. It carries the same code as kCode.
const std::string kJoin = R"({"type":"join","payload":{"code":"042917"}})";
// The exact reply expected for any ping, with no payload.
const std::string kPong = R"({"type":"pong"})";

class RelayClientTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The CA lives in a temporary directory, and SSL_CERT_FILE is
  // overwritten (last argument 1) so the client's TLS verification accepts the relay's
  // certificate.
  static void SetUpTestSuite() {
    certDir_ = relaytest::MakeTestCA();
    setenv("SSL_CERT_FILE", (certDir_ + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certDir_); }

  void SetUp() override {
    // A new relay per test, so modes, certificates and events don't carry over from earlier tests.
    relay_ = std::make_unique<RelayProcess>(certDir_);
    logs_ = std::make_shared<LogSink>();
    auto logger = std::make_shared<spdlog::logger>(
        "relay-test",
        spdlog::sinks_init_list{logs_, std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    // This pattern only affects the stderr copy; LogSink stores the bare payload.
    logger->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v");
    // Making this the default logger routes the client's spdlog calls into logs_.
    spdlog::set_default_logger(logger);
    // Two threads, so a handler blocking one of them doesn't stall all I/O. run() keeps going only
    // while work_ or queued work holds the context.
    for (int i = 0; i < 2; ++i)
      ioThreads_.emplace_back([this] {
        onIOThread = true;
        rt_.io.run();
      });
  }

  // Order matters. First the client is closed and its loop awaited while the I/O threads still
  // run. Then the guard is dropped and the context stopped so run() returns and the threads can be
  // joined. rt_.blocking is joined next, and the relay goes last so it outlives every connection.
  void TearDown() override {
    if (client_) StopClient();
    work_.reset();
    rt_.io.stop();
    for (auto& t : ioThreads_) t.join();
    rt_.blocking.join();
    relay_.reset();
  }

  // The tests treat the second field as the delay between attempts and the third as the deadline
  // for opening a connection. Both are shortened here: for example, a failed dial is retried after
  // 200 ms.
  Options Fast() const { return Options{relay_->endpoint(), 200ms, 2s}; }

  // A client with recording handlers, connecting.
  std::shared_ptr<Client> Start(std::optional<Options> options = std::nullopt) {
    Make(options);
    client_->Connect();
    return client_;
  }

  // A client with recording handlers, not yet connecting.
  void Make(std::optional<Options> options = std::nullopt) {
    // Options default to Fast(). Replacing client_ drops the fixture's reference to any earlier
    // client, so tests that loop call StopClient before the next Start.
    client_ = NewClient(rt_, kCode, options ? *options : Fast());
    // The recorded form is "slide <action> <index>", so an absent action shows as two spaces
    // before the index.
    client_->SetSlideHandler([this](const phone::SlideCmdPayload& p) {
      calls_.Add(fmt::format("slide {} {}", p.Action, p.Index));
      return phone::SlideOutcome::Stepped;
    });
    client_->SetLaserHandlers(
        [this](double x, double y) { calls_.Add(fmt::format("move {} {}", x, y)); },
        [this](bool active, const std::string& color) {
          calls_.Add(fmt::format("active {} {}", active, color));
        });
    client_->SetPhoneHandlers([this] { calls_.Add("connect"); },
                              [this] { calls_.Add("disconnect"); });
  }

  // Closes the client and waits for its loop to end.
  void StopClient() {
    // After Close and reset, the weak pointer expires only when no other owner is left. The test
    // takes that as the loop having ended.
    std::weak_ptr<Client> w = client_;
    client_->Close();
    client_.reset();
    ASSERT_TRUE(waitExpired(w, kWait)) << "the reconnect loop did not end after Close";
  }

  static bool waitExpired(const std::weak_ptr<Client>& w, std::chrono::milliseconds timeout) {
    // Polls every 5 ms and checks once more after the deadline, so a release right at the end
    // still counts.
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (w.expired()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return w.expired();
  }

  // Waits for the desktop to open a relay connection at or after event `from`
  // and returns the event index of that "open".
  size_t WaitOpen(size_t from = 0) {
    // Only a desktop-role open counts. The matching event is then found again by equality in the
    // event list to get its index.
    auto open = relay_->WaitEvent(
        [](const Json& e) { return Is(e, "event", "open") && Is(e, "role", "desktop"); }, kWait,
        from);
    if (!open) ADD_FAILURE() << "the client did not connect";
    auto events = relay_->Events();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i] == *open) return i;
    // One past the last event, returned when no open was found.
    return events.size();
  }

  // Connected and joined: returns the event index after the "join".
  size_t Joined() {
    size_t open = WaitOpen();
    // The first desktop message after the open must be exactly kJoin.
    auto join = relay_->WaitDesktopMessage(open, kWait);
    EXPECT_TRUE(join && (*join)["data"] == kJoin);
    // The count after the join, so a later DesktopFrames(from) excludes the join frame.
    return relay_->EventCount();
  }

  // Sends a "ping" and waits for the "pong": every message sent before it has
  // been handled, handlers included, once this returns.
  void Sync() {
    // The index is taken before the ping, so an earlier pong can't satisfy the wait. This relies
    // on the client handling one message at a time in arrival order, as the slow-handler tests
    // check.
    size_t from = relay_->EventCount();
    relay_->SendToDesktop(R"({"type":"ping"})");
    auto pong = relay_->WaitEvent(
        [](const Json& e) {
          return Is(e, "event", "message") && Is(e, "role", "desktop") && Is(e, "data", kPong);
        },
        kWait, from);
    ASSERT_TRUE(pong) << "no pong";
  }

  static inline std::string certDir_;
  Runtime rt_;
  // Declared after rt_, so rt_.io exists when the guard is built. The guard keeps run() from
  // returning before the client has queued any work.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      rt_.io.get_executor()};
  std::vector<std::thread> ioThreads_;
  std::unique_ptr<RelayProcess> relay_;
  std::shared_ptr<LogSink> logs_;
  Calls calls_;
  // The client's own tasks may also hold it. StopClient uses a weak_ptr to see when they let go.
  std::shared_ptr<Client> client_;
};

TEST_F(RelayClientTest, DialsWithTheCodeAndSendsJoinFirstOnEveryConnection) {
  // Slide updates from another thread all the time: none may overtake "join".
  Make();
  std::atomic<bool> done = false;
  // The thread captures its own copy of the pointer. Sends start before Connect and go on across
  // the reconnect, while the client is down and while it dials.
  std::thread sender([&, client = client_] {
    for (int i = 0; !done; ++i) {
      client->SendSlideUpdate(i, 100, 1, "", "", false);
      std::this_thread::sleep_for(1ms);
    }
  });
  client_->Connect();
  size_t first = WaitOpen();
  // Cutting the link forces a second connection, which must again start with join despite the
  // ongoing sends.
  relay_->Command({{"cmd", "drop"}});
  size_t second = WaitOpen(first + 1);
  // A desktop message on the second connection shows it sent something before the sender stops.
  ASSERT_TRUE(relay_->WaitDesktopMessage(second, kWait));
  done = true;
  sender.join();

  auto events = relay_->Events();
  for (size_t open : {first, second}) {
    // The code and role travel in the query string, the same for both connections.
    EXPECT_EQ(events[open]["url"], "/api/ws?code=042917&role=desktop");
    EXPECT_EQ(events[open]["headers"]["host"], fmt::format("127.0.0.1:{}", relay_->port()));
    // No subprotocol or extension negotiation is offered in the upgrade request.
    EXPECT_FALSE(events[open]["headers"].contains("sec-websocket-protocol"));
    EXPECT_FALSE(events[open]["headers"].contains("sec-websocket-extensions"));
    EXPECT_EQ(relay_->DesktopFrames(open).at(0), kJoin);
  }
  const std::string dialLine =
      fmt::format("[CloudRelay] 正在连接云中继: wss://127.0.0.1:{}/api/ws?code=042917&role=desktop",
                  relay_->port());
  // At least two dial lines, one per connection.
  EXPECT_GE(logs_->Matching(dialLine).size(), 2u);
  EXPECT_GE(logs_->Matching("[CloudRelay] 已连接云中继, 投屏码=042917").size(), 2u);
  ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 连接断开: read error: ", 1, kWait));
  // The line ends with the fixed retry text, whatever error precedes it.
  EXPECT_TRUE(
      logs_->Matching("[CloudRelay] 连接断开: read error: ")[0].text.ends_with(", 3秒后重连..."));
  // The lost connection counts as the phone leaving, though none had joined.
  EXPECT_TRUE(calls_.WaitFor("disconnect", kWait));
}

TEST_F(RelayClientTest, HostNamesAndAddressesInTheEndpoint) {
  struct HostCase {
    const char* listen;
    const char* host;        // as written in the endpoint
    const char* servername;  // SNI the relay saw: names only, never addresses
  };
  const std::vector<HostCase> cases = {
      {"127.0.0.1", "127.0.0.1", ""},
      {"127.0.0.1", "localhost", "localhost"},
      {"::1", "[::1]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Each case replaces the relay with one listening on the given address. The assignment
    // destroys the previous relay.
    relay_ = std::make_unique<RelayProcess>(certDir_, c.listen);
    Start(Options{fmt::format("wss://{}:{}/api/ws", c.host, relay_->port()), 200ms, 2s});
    size_t open = WaitOpen();
    auto events = relay_->Events();
    ASSERT_LT(open, events.size());
    // An IP literal sends no SNI, so the relay records an empty servername. A name is sent as
    // written.
    EXPECT_EQ(events[open]["servername"], c.servername);
    // The host header keeps the endpoint's spelling, brackets included for IPv6.
    EXPECT_EQ(events[open]["headers"]["host"], fmt::format("{}:{}", c.host, relay_->port()));
    ASSERT_TRUE(relay_->WaitDesktopMessage(open, kWait));
    EXPECT_EQ(relay_->DesktopFrames(open).at(0), kJoin);
    // Stopped each round, so the next Start makes a fresh client against the new relay.
    StopClient();
  }
}

// One frame sent to the desktop and what it must cause. An empty log means no new line at all.
struct MessageCase {
  const char* name;
  std::string frame;
  std::vector<std::string> calls;  // handler calls it causes, in order
  std::string log;                 // the one log line it causes (prefix), or none
  // Sent as a binary frame, and expected to be parsed the same as text.
  bool binary = false;
};

TEST_F(RelayClientTest, PhoneMessagesReachTheHandlers) {
  // The cases spell out the parsing rules. Payload keys match in any case, and a whole-valued
  // double works as an index. A fractional or text index, a wrong-typed field or an array payload
  // drops the message with no log. A missing payload yields zero and empty defaults. The type must
  // match exactly, and a null document counts as an unknown type with an empty name.
  const std::vector<MessageCase> cases = {
      {"next",
       R"({"type":"slide_cmd","payload":{"action":"next"}})",
       {"slide next 0"},
       "[CloudRelay] 收到翻页指令: next"},
      {"goto with keys in capitals and an integral double",
       R"({"type":"slide_cmd","payload":{"ACTION":"goto","Index":3.0}})",
       {"slide goto 3"},
       "[CloudRelay] 收到翻页指令: goto"},
      {"slide_cmd without payload",
       R"({"type":"slide_cmd"})",
       {"slide  0"},
       "[CloudRelay] 收到翻页指令: "},
      {"binary frame",
       R"({"type":"slide_cmd","payload":{"action":"prev"}})",
       {"slide prev 0"},
       "[CloudRelay] 收到翻页指令: prev",
       true},
      {"fractional index",
       R"({"type":"slide_cmd","payload":{"action":"goto","index":2.5}})",
       {},
       ""},
      {"index as text", R"({"type":"slide_cmd","payload":{"action":"goto","index":"2"}})", {}, ""},
      {"laser_move",
       R"({"type":"laser_move","payload":{"x":0.25,"y":0.75}})",
       {"move 0.25 0.75"},
       ""},
      {"laser_move without payload", R"({"type":"laser_move"})", {"move 0 0"}, ""},
      {"laser_move with text", R"({"type":"laser_move","payload":{"x":"left"}})", {}, ""},
      {"laser_active",
       R"({"type":"laser_active","payload":{"active":true,"color":"green"}})",
       {"active true green"},
       ""},
      {"laser_active without payload", R"({"type":"laser_active"})", {"active false "}, ""},
      {"laser_active payload array", R"({"type":"laser_active","payload":[true]})", {}, ""},
      {"phone joins", R"({"type":"join"})", {"connect"}, "[CloudRelay] 手机已连接"},
      {"phone leaves",
       R"({"type":"disconnected","payload":"ignored"})",
       {"disconnect"},
       "[CloudRelay] 手机已断开"},
      {"type in other case",
       R"({"type":"Slide_cmd","payload":{"action":"next"}})",
       {},
       "[CloudRelay] 未知消息类型: Slide_cmd"},
      {"type with a trailing blank", R"({"type":"ping "})", {}, "[CloudRelay] 未知消息类型: ping "},
      {"a type the desktop never expects",
       R"({"type":"slide_update"})",
       {},
       "[CloudRelay] 未知消息类型: slide_update"},
      {"null", "null", {}, "[CloudRelay] 未知消息类型: "},
      {"invalid JSON", "{nope", {}, "[CloudRelay] 消息解析失败: "},
      {"top level array", "[1,2]", {}, "[CloudRelay] 消息解析失败: "},
      {"type not a string", R"({"type":7})", {}, "[CloudRelay] 消息解析失败: "},
  };
  // One connection serves every case.
  Start();
  Joined();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts taken before sending bound what this case caused. Sync then ensures its handlers have
    // finished.
    size_t callsBefore = calls_.Size();
    size_t logsBefore = logs_->Size();
    relay_->SendToDesktop(c.frame, c.binary);
    Sync();
    EXPECT_EQ(calls_.From(callsBefore), c.calls);
    auto lines = logs_->Lines();
    std::vector<std::string> logged;
    for (size_t i = logsBefore; i < lines.size(); ++i) logged.push_back(lines[i].text);
    if (c.log.empty()) {
      // The streamed front() is evaluated only when the expectation fails, and then logged has at
      // least one line.
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      // Parse errors append the parser's message, so only the prefix is fixed and some text must
      // follow it.
      if (c.log.starts_with("[CloudRelay] 消息解析失败: "))
        EXPECT_TRUE(logged[0].starts_with(c.log) && logged[0].size() > c.log.size()) << logged[0];
      else
        EXPECT_EQ(logged[0], c.log);
    }
  }
  // The connection stayed up through all of it.
  EXPECT_TRUE(client_->IsConnected());
  auto events = relay_->Events();
  // Exactly one open: no case, not even a malformed frame, caused a reconnect.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Json& e) { return Is(e, "event", "open"); }),
            1);
}

TEST_F(RelayClientTest, PingIsAnsweredWithABarePong) {
  Start();
  size_t from = Joined();
  // The ping carries a payload, but the reply must still be the bare pong.
  relay_->SendToDesktop(R"({"type":"ping","payload":{"t":1}})");
  // Waiting from the index after the join makes the reply the first desktop message.
  auto pong = relay_->WaitDesktopMessage(from, kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["data"], kPong);
}

TEST_F(RelayClientTest, PhoneJoinIsAnsweredThroughSendStateBeforeTheNextMessage) {
  // Built by hand, so only the phone handlers are set. A null disconnect handler is accepted.
  client_ = NewClient(rt_, kCode, Fast());
  client_->SetPhoneHandlers(
      [this] {
        // The core reads the presenter here, which can take seconds.
        std::this_thread::sleep_for(300ms);
        // The nine values map in order onto the "state" object in the expected joined frame.
        phone::SyncState s{4, 20, 1, 0.5, 0.25, false, true, true, 1700000000123};
        client_->SendState(s);
        calls_.Add("connect");
      },
      nullptr);
  client_->Connect();
  size_t from = Joined();
  // The join and the ping go out back to back. The ping is handled only after the slow connect
  // handler returns, so the joined frame sent from inside it comes first.
  relay_->SendToDesktop(R"({"type":"join"})");
  relay_->SendToDesktop(R"({"type":"ping"})");
  ASSERT_TRUE(relay_->WaitEvent([](const Json& e) { return Is(e, "data", kPong); }, kWait, from));
  // The joined reply wraps the state with success and the room code. It is the only frame besides
  // the pong.
  EXPECT_EQ(
      relay_->DesktopFrames(from),
      (std::vector<std::string>{
          R"({"type":"joined","payload":{"success":true,"roomCode":"042917","state":{)"
          R"("currentSlide":4,"totalSlides":20,"slideDirection":1,"laserX":0.5,"laserY":0.25,)"
          R"("laserActive":false,"phoneConnected":true,"hasPPT":true,)"
          R"("timestamp":1700000000123}}})",
          kPong}));
  EXPECT_EQ(calls_.From(0), std::vector<std::string>{"connect"});
}

TEST_F(RelayClientTest, SlowHandlerHoldsBackTheNextMessageButNotTheConnection) {
  // Holds the slide handler inside its call until the test counts it down.
  std::latch release(1);
  client_ = NewClient(rt_, kCode, Fast());
  client_->SetSlideHandler([&](const phone::SlideCmdPayload& p) {
    calls_.Add("slide start " + p.Action);
    release.wait();
    calls_.Add("slide end " + p.Action);
    return phone::SlideOutcome::Stepped;
  });
  // The laser_move queued behind the blocked slide command records "move 0.5" only once the latch
  // opens.
  client_->SetLaserHandlers([this](double x, double) { calls_.Add(fmt::format("move {}", x)); },
                            nullptr);
  client_->Connect();
  size_t from = Joined();
  relay_->SendToDesktop(R"({"type":"slide_cmd","payload":{"action":"next"}})");
  relay_->SendToDesktop(R"({"type":"laser_move","payload":{"x":0.5,"y":0.5}})");
  ASSERT_TRUE(calls_.WaitFor("slide start next", kWait));

  // While the handler runs, sends still go out.
  client_->SendSlideUpdate(1, 10, 1, "", "", true);
  auto update = relay_->WaitDesktopMessage(from, kWait);
  ASSERT_TRUE(update);
  // Empty title and notes are left out of the payload entirely.
  EXPECT_EQ((*update)["data"],
            R"({"type":"slide_update","payload":{"currentSlide":1,"totalSlides":10,)"
            R"("direction":1,"hasPPT":true}})");
  // The laser message has not been handled yet: the next message waits for the slow handler.
  EXPECT_EQ(calls_.From(0), std::vector<std::string>{"slide start next"});

  release.count_down();
  ASSERT_TRUE(calls_.WaitFor("move 0.5", kWait));
  // The slide call ends before the laser call begins.
  EXPECT_EQ(calls_.From(0),
            (std::vector<std::string>{"slide start next", "slide end next", "move 0.5"}));
}

TEST_F(RelayClientTest, SendsFromManyThreadsArriveWholeAndInOrder) {
  Start();
  size_t from = Joined();
  static constexpr int kThreads = 4, kEach = 100;  // static: clang needs no capture
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        client_->SendSlideUpdate(i, kEach, t % 2 ? -1 : 1, fmt::format("<t{}>", t), "n & m", t % 2);
    });
  for (auto& s : senders) s.join();
  // Waits until at least kThreads * kEach events follow `from`, one per frame sent.
  ASSERT_TRUE(relay_->WaitEvents(
      [&](const std::vector<Json>& events) { return events.size() >= from + kThreads * kEach; },
      kWait));

  std::vector<int> next(kThreads, 0);
  for (const auto& frame : relay_->DesktopFrames(from)) {
    auto p = Json::parse(frame)["payload"];
    std::string title = p["title"];
    // For the title "<t3>", title[2] is '3', so t is 3.
    int t = title[2] - '0';
    // Each thread's currentSlide must run 0, 1, 2, … with no gap, duplicate or reordering.
    EXPECT_EQ(p["currentSlide"], next[t]++) << "out of order from thread " << t;
  }
  // Every thread reached kEach, so none of its updates was lost.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  auto frames = relay_->DesktopFrames(from);
  EXPECT_NE(
      std::find(frames.begin(), frames.end(),
                R"({"type":"slide_update","payload":{"currentSlide":0,"totalSlides":100,)"
                R"("direction":-1,"title":"\u003ct1\u003e","notes":"n \u0026 m","hasPPT":true}})"),
      frames.end());
}

TEST_F(RelayClientTest, SendsWhileDisconnectedAreDroppedNotQueued) {
  // The relay refuses connections from the start.
  relay_->Command({{"cmd", "down"}});
  Start();
  ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 连接断开: dial failed: ", 1, kWait));
  // Both sends happen after a dial has failed, while no connection exists.
  client_->SendSlideUpdate(3, 10, 1, "title", "notes", true);
  client_->SendState(phone::SyncState{});
  EXPECT_FALSE(client_->IsConnected());
  relay_->Command({{"cmd", "up"}});
  size_t from = Joined();
  Sync();
  // Only the pong follows the join, so nothing sent while the relay was down was replayed.
  EXPECT_EQ(relay_->DesktopFrames(from), std::vector<std::string>{kPong});
}

// How a dial fails, for each way the relay can misbehave; every one is logged
// and retried, and the client connects once the relay behaves again.
struct DialFailure {
  const char* name;
  // Relay commands that break the relay before the attempts and restore it afterwards.
  std::vector<Json> breakIt, fixIt;
  std::string error;  // start of the error text after "dial failed: "
};

TEST_F(RelayClientTest, DialFailuresAreLoggedAndRetried) {
  // The reset case has an empty error, which matches any text after the prefix.
  const std::vector<DialFailure> cases = {
      {"refused", {{{"cmd", "down"}}}, {{{"cmd", "up"}}}, "Connection refused"},
      {"reset",
       {{{"cmd", "mode"}, {"mode", "reset"}}},
       {{{"cmd", "mode"}, {"mode", "normal"}}},
       ""},
      {"certificate for another name",
       {{{"cmd", "cert"}, {"name", "wrongname"}}},
       {{{"cmd", "cert"}, {"name", "server"}}},
       "certificate verify failed (SSL routines): certificate is not valid for 127.0.0.1"},
      {"certificate from an unknown CA",
       {{{"cmd", "cert"}, {"name", "rogue"}}},
       {{{"cmd", "cert"}, {"name", "server"}}},
       "certificate verify failed (SSL routines): unable to get local issuer certificate"},
      {"upgrade declined",
       {{{"cmd", "mode"}, {"mode", "reject_ws"}}},
       {{{"cmd", "mode"}, {"mode", "normal"}}},
       "The WebSocket handshake was declined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cmd : c.breakIt) relay_->Command(cmd);
    size_t logsFrom = logs_->Size();
    size_t eventsFrom = relay_->EventCount();
    size_t callsFrom = calls_.Size();
    Start();
    const std::string failed = "[CloudRelay] 连接断开: dial failed: " + c.error;
    // Two failures show the error is retried rather than final.
    ASSERT_TRUE(logs_->WaitFor(failed, 2, kWait, logsFrom))
        << "want two failed attempts starting " << failed;
    EXPECT_FALSE(client_->IsConnected());
    EXPECT_EQ(calls_.Size(), callsFrom) << "a failed dial calls no handler";
    // A zero timeout checks only the events already recorded: no connection opened since the
    // break.
    EXPECT_FALSE(
        relay_->WaitEvent([](const Json& e) { return Is(e, "event", "open"); }, 0ms, eventsFrom));

    // After the fix, the same client connects with join first and no restart.
    for (const auto& cmd : c.fixIt) relay_->Command(cmd);
    size_t open = WaitOpen(eventsFrom);
    ASSERT_TRUE(relay_->WaitDesktopMessage(open, kWait));
    EXPECT_EQ(relay_->DesktopFrames(open).at(0), kJoin);
    StopClient();
  }
}

TEST_F(RelayClientTest, StalledHandshakeFailsAtTheDeadline) {
  // A stall during TLS and a stall during the WebSocket upgrade both hit one deadline, which
  // covers the whole opening.
  for (std::string mode : {"stall_tls", "stall_ws"}) {
    SCOPED_TRACE(mode);
    relay_->SetMode(mode);
    size_t from = logs_->Size();
    // With a 1 s deadline, the first failure must be logged at least 1 s after the first dial
    // line.
    Start(Options{relay_->endpoint(), 100ms, 1s});
    // Two disconnect lines also confirm that the stalled dial is retried.
    ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 连接断开: ", 2, kWait, from));
    auto dial = logs_->Matching("[CloudRelay] 正在连接云中继: ", from);
    auto failed = logs_->Matching("[CloudRelay] 连接断开: ", from);
    EXPECT_EQ(failed[0].text,
              "[CloudRelay] 连接断开: dial failed: The socket was closed due to a timeout, "
              "3秒后重连...");
    EXPECT_GE(failed[0].at - dial[0].at, 1s);
    StopClient();
  }
}

TEST_F(RelayClientTest, RealDeadlineAndDelay) {
  // The untouched constants: 10 s for the whole opening, 3 s between attempts.
  relay_->SetMode("stall_tls");
  Start(Options{relay_->endpoint()});
  // 30 s leaves room for one 10 s deadline, the 3 s delay and the second dial.
  ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 正在连接云中继: ", 2, 30s));
  auto dial = logs_->Matching("[CloudRelay] 正在连接云中继: ");
  auto failed = logs_->Matching("[CloudRelay] 连接断开: ");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_EQ(failed[0].text,
            "[CloudRelay] 连接断开: dial failed: The socket was closed due to a timeout, "
            "3秒后重连...");
  EXPECT_GE(failed[0].at - dial[0].at, 10s);
  // The failure must come from the deadline, not from some slower timeout.
  EXPECT_LT(failed[0].at - dial[0].at, 20s);
  EXPECT_GE(dial[1].at - failed[0].at, 3s);
}

TEST_F(RelayClientTest, AttemptsWhileTheRelayIsDownAreADelayApart) {
  relay_->Command({{"cmd", "down"}});
  Start(Options{relay_->endpoint(), 300ms, 2s});
  // Four dials mean three failures between them, each followed by the next dial at least 300 ms
  // later.
  ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 正在连接云中继: ", 4, kWait));
  auto dials = logs_->Matching("[CloudRelay] 正在连接云中继: ");
  auto failed = logs_->Matching("[CloudRelay] 连接断开: ");
  ASSERT_GE(failed.size(), 3u);
  for (size_t i = 0; i + 1 < 4; ++i) {
    EXPECT_EQ(failed[i].text,
              "[CloudRelay] 连接断开: dial failed: Connection refused, 3秒后重连...");
    EXPECT_GE(dials[i + 1].at - failed[i].at, 300ms);
  }
}

TEST_F(RelayClientTest, CloseWhileWaitingEndsTheLoopAtOnce) {
  relay_->Command({{"cmd", "down"}});
  // A 60 s delay, so the loop is in its wait when Close comes.
  Start(Options{relay_->endpoint(), 60s, 2s});
  ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 连接断开: ", 1, kWait));
  std::weak_ptr<Client> w = client_;
  client_->Close();
  client_.reset();
  // Ending within 5 s shows that Close interrupts the wait.
  EXPECT_TRUE(waitExpired(w, 5s));
  // No second dial was started.
  EXPECT_EQ(logs_->Matching("[CloudRelay] 正在连接云中继: ").size(), 1u);
}

TEST_F(RelayClientTest, CloseWhileDiallingEndsTheLoop) {
  relay_->SetMode("stall_tls");
  // Delay and deadline are both 60 s, so only Close can end the stalled dial.
  Start(Options{relay_->endpoint(), 60s, 60s});
  // Waits until the relay reports the stall, so Close lands mid-handshake.
  ASSERT_TRUE(relay_->WaitEvent([](const Json& e) { return Is(e, "event", "stalled"); }, kWait));
  std::weak_ptr<Client> w = client_;
  client_->Close();
  client_.reset();
  EXPECT_TRUE(waitExpired(w, 5s));
  auto failed = logs_->Matching("[CloudRelay] 连接断开: dial failed: ");
  // Close turns the dial into a single failure log with no retry.
  EXPECT_EQ(failed.size(), 1u);
  // No handler runs, since no connection ever opened.
  EXPECT_EQ(calls_.Size(), 0u);
}

TEST_F(RelayClientTest, CloseWhileConnectedRunsTheCleanUp) {
  Start(Options{relay_->endpoint(), 50ms, 2s});
  Joined();
  EXPECT_TRUE(client_->IsConnected());
  size_t from = relay_->EventCount();
  std::weak_ptr<Client> w = client_;
  client_->Close();
  // Close on a live link calls the disconnect handler.
  ASSERT_TRUE(calls_.WaitFor("disconnect", kWait));
  EXPECT_FALSE(client_->IsConnected());
  client_.reset();
  EXPECT_TRUE(waitExpired(w, 5s));
  // The closed link is logged once, through the read-error path.
  EXPECT_EQ(logs_->Matching("[CloudRelay] 连接断开: read error: ").size(), 1u);
  EXPECT_TRUE(
      relay_->WaitEvent([](const Json& e) { return Is(e, "event", "close"); }, kWait, from));
  // No redial follows Close.
  EXPECT_EQ(logs_->Matching("[CloudRelay] 正在连接云中继: ").size(), 1u);
}

TEST_F(RelayClientTest, LostConnectionsAreCleanedUpAndRedialled) {
  Start();
  Joined();
  // A close frame, a cut connection and a frame cut in half.
  for (Json cmd : {Json{{"cmd", "close"}}, Json{{"cmd", "drop"}}, Json{{"cmd", "truncate"}}}) {
    SCOPED_TRACE(cmd.dump());
    size_t calls = calls_.Size();
    size_t logs = logs_->Size();
    size_t events = relay_->EventCount();
    relay_->Command(cmd);
    // Each way of losing the link must call disconnect, log a read error, and reconnect with join
    // first.
    ASSERT_TRUE(calls_.WaitFor("disconnect", kWait, calls));
    ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 连接断开: read error: ", 1, kWait, logs));
    size_t open = WaitOpen(events);
    auto join = relay_->WaitDesktopMessage(open, kWait);
    ASSERT_TRUE(join);
    EXPECT_EQ((*join)["data"], kJoin);
  }
}

TEST_F(RelayClientTest, SilentRelayIsNoticedByKeepAliveAndRedialled) {
  constexpr auto kIdle = 600ms;
  // The fourth field is the keep-alive idle timeout.
  Start(Options{relay_->endpoint(), 200ms, 2s, kIdle});
  size_t from = Joined();
  auto isPing = [](const Json& e) { return Is(e, "event", "ping") && Is(e, "role", "desktop"); };

  // A quiet but live relay answers the pings, and the link stays up.
  ASSERT_TRUE(relay_->WaitEvents(
      [&](const std::vector<Json>& events) {
        // Counts desktop pings after the join. Four answered pings show that a quiet but live link
        // stays up.
        return std::count_if(events.begin() + from, events.end(), isPing) >= 4;
      },
      kWait));
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_TRUE(logs_->Matching("[CloudRelay] 连接断开: ").empty());

  // Stopped without a close: nothing comes back, and the link is cut.
  size_t logs = logs_->Size();
  size_t calls = calls_.Size();
  size_t events = relay_->EventCount();
  auto stopped = Clock::now();
  // Pause stops the relay from answering without sending a close frame.
  relay_->Pause();
  const std::string cut =
      "[CloudRelay] 连接断开: read error: The socket was closed due to a timeout, 3秒后重连...";
  bool noticed = logs_->WaitFor(cut, 1, kWait, logs);
  // Resumed before the assertion, so a failed wait doesn't leave the relay paused for the redial
  // or teardown.
  relay_->Resume();
  ASSERT_TRUE(noticed);
  auto after = logs_->Matching(cut, logs)[0].at - stopped;
  std::printf(
      "dead relay link noticed after %lld ms (idle timeout %lld ms)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()),
      static_cast<long long>(kIdle.count()));
  // Detection must take at least half the idle timeout and at most the timeout plus 2 s.
  EXPECT_GE(after, kIdle / 2);
  EXPECT_LT(after, kIdle + 2s);
  EXPECT_TRUE(calls_.WaitFor("disconnect", kWait, calls));
  EXPECT_FALSE(client_->IsConnected());

  // After the resume, the client redials and joins.
  size_t open = WaitOpen(events);
  auto join = relay_->WaitDesktopMessage(open, kWait);
  ASSERT_TRUE(join);
  EXPECT_EQ((*join)["data"], kJoin);
}

TEST_F(RelayClientTest, MessagesAboveTheLocalLinksBoundEndTheConnection) {
  Start();
  size_t from = Joined();
  // A ping padded to exactly `size` bytes.
  auto padded = [](size_t size) {
    // head is 33 bytes and tail 3, so padded(100) holds 64 x's. `size` must be at least 36.
    const std::string head = R"({"type":"ping","payload":{"pad":")", tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  // A message of exactly kMaxMessageBytes is accepted and answered.
  relay_->SendToDesktop(padded(phone::kMaxMessageBytes));
  auto pong = relay_->WaitDesktopMessage(from, kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["data"], kPong);
  EXPECT_TRUE(client_->IsConnected());

  size_t logs = logs_->Size();
  size_t events = relay_->EventCount();
  // One byte more ends the connection as a read error.
  relay_->SendToDesktop(padded(phone::kMaxMessageBytes + 1));
  ASSERT_TRUE(logs_->WaitFor("[CloudRelay] 连接断开: read error: ", 1, kWait, logs));
  EXPECT_EQ(logs_->Matching("[CloudRelay] 连接断开: read error: ", logs)[0].text,
            "[CloudRelay] 连接断开: read error: The WebSocket message exceeded the locally "
            "configured limit, 3秒后重连...");
  // The oversized message never reaches the parser.
  EXPECT_TRUE(logs_->Matching("[CloudRelay] 消息解析失败", logs).empty());
  size_t open = WaitOpen(events);
  ASSERT_TRUE(relay_->WaitDesktopMessage(open, kWait));
  EXPECT_EQ(relay_->DesktopFrames(open).at(0), kJoin);
}

TEST_F(RelayClientTest, HandlerFailureIsLoggedAndReadingGoesOn) {
  client_ = NewClient(rt_, kCode, Fast());
  // The handler throws on every call.
  client_->SetSlideHandler([](const phone::SlideCmdPayload&) -> phone::SlideOutcome {
    throw std::runtime_error("presenter exploded");
  });
  client_->SetLaserHandlers([this](double, double) { calls_.Add("move"); }, nullptr);
  client_->Connect();
  Joined();
  relay_->SendToDesktop(R"({"type":"slide_cmd","payload":{"action":"next"}})");
  // Sent right after. Handling it proves reading goes on after the exception.
  relay_->SendToDesktop(R"({"type":"laser_move"})");
  ASSERT_TRUE(calls_.WaitFor("move", kWait));
  // The exception's text appears in the log line, exactly once.
  EXPECT_EQ(logs_->Matching("[CloudRelay] handleMessage panic: presenter exploded").size(), 1u);
  EXPECT_TRUE(client_->IsConnected());
}

TEST_F(RelayClientTest, MalformedEndpointFailsEveryAttempt) {
  // An https scheme is rejected as malformed on every attempt. The 50 ms delay makes two attempts
  // quick.
  Start(Options{"https://127.0.0.1/api/ws", 50ms, 1s});
  ASSERT_TRUE(
      logs_->WaitFor("[CloudRelay] 连接断开: dial failed: malformed ws or wss URL", 2, kWait));
}

TEST_F(RelayClientTest, NoDescriptorOrThreadLeftBehindPerAttempt) {
  // The relay drops each connection right after its join, so every attempt connects, joins and is
  // cut.
  relay_->Command({{"cmd", "drop_on_join"}, {"on", true}});
  auto run = [this](size_t attempts) {
    size_t from = logs_->Size();
    // A 1 ms delay keeps the hundreds of attempts fast.
    Start(Options{relay_->endpoint(), 1ms, 2s});
    EXPECT_TRUE(logs_->WaitFor("[CloudRelay] 连接断开: read error: ", attempts, 60s, from));
    StopClient();
  };
  run(5);  // the first lookup starts the resolver's thread
  // The baseline is taken after the warm-up, so descriptors or threads created only once aren't
  // counted.
  size_t fds = testsys::openFdCount();
  size_t threads = testsys::threadCount();
  run(300);
  // Counts unchanged after 300 more attempts mean each attempt's descriptors and threads were
  // released.
  EXPECT_EQ(testsys::openFdCount(), fds);
  EXPECT_EQ(testsys::threadCount(), threads);
}

}  // namespace
}  // namespace polanvik::cloudrelay
