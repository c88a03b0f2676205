/*
 * Tests the HTTP layer, from pure helpers up to a live server. CleanPath, Request's query and
 * header lookups, ParseRequest over bytes that end with the connection, and Router's exact-path
 * table are checked directly. ServeTest runs Listen and Serve on an ephemeral loopback port, with
 * the server's io_context on its own thread. Blocking client sockets on a second io_context then
 * check read deadlines and a per-peer-address connection cap, including connections held through a
 * takeover route.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "http/http.h"
#include "http/takeover.h"

namespace polanvik::http {
namespace {

// Repeated slashes collapse, . and .. resolve without climbing above the root, and empty input
// becomes "/". A trailing slash survives unless the last element is "..": "/a/./" gives "/a/",
// "/a/b/.." gives "/a".
TEST(CleanPathTest, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},           {"", "/"},          {"/api/status", "/api/status"}, {"//api//status", "/api/status"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},  {"/../..", "/"},                {"/a/b/", "/a/b/"},
      {"/a/./", "/a/"},     {"/a/b/..", "/a"},  {"/.", "/"},                    {"/ws/", "/ws/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(RequestTest, QueryAndHeaders) {
  Request r;
  // Query decodes %XX and + as a space and returns an invalid escape as written. A key without '='
  // and a missing key both give "". Header lookup ignores case.
  r.rawQuery = "code=012345&force=true&name=a%20b+c&bad=%zz&empty";
  r.headers = {{"Content-Type", "application/json"}, {"X-A", "1"}};
  EXPECT_EQ(r.Query("code"), "012345");
  EXPECT_EQ(r.Query("force"), "true");
  EXPECT_EQ(r.Query("name"), "a b c");
  EXPECT_EQ(r.Query("bad"), "%zz");
  EXPECT_EQ(r.Query("empty"), "");
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-b"), "");
}

// The bytes as a peer sends them and then closes: a request that ends early is
// an error however far the parser got, never a wait for bytes that cannot come.
TEST(ParseRequestTest, BytesThenTheEndOfTheConnection) {
  struct {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: parsed
    const char* body;
  } cases[] = {
      {"nothing", "", "end of stream", ""},
      {"plain GET", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", nullptr, ""},
      {"header cut short", "GET /api/status HTTP/1.1\r\nHost: x\r\n", "partial message", ""},
      {"body shorter than its length", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "partial message", ""},
      {"whole chunked body",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", nullptr,
       "hello"},
      {"last chunk without its final line",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "partial message", ""},
      {"chunk header cut in two", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "partial message", ""},
      {"a fuzzer's find",
       "%OPST /Api/detect HTTP/1.1\r\nHost: 12743\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
       "partial message", ""},
  };
  for (const auto& c : cases) {
    // The second argument is the peer address recorded on the request.
    auto req = ParseRequest(c.bytes, "127.0.0.1:1");
    if (c.error) {
      ASSERT_FALSE(req.ok()) << c.name;
      // Empty input reports "end of stream"; anything begun but incomplete, even after the
      // headers, reports "partial message".
      EXPECT_EQ(req.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(req.ok()) << c.name << ": " << req.error().message();
      EXPECT_EQ(req->body, c.body) << c.name;
    }
  }
}

TEST(RouterTest, ExactPathsInOrder) {
  Router mux;
  // Plain and takeover routes share one table: Paths keeps registration order, and Find matches
  // only exact paths, with no trailing-slash or prefix fallback.
  mux.Handle("/", [](const Request&, Reply) {});
  mux.HandleTakeover("/ws", [](std::unique_ptr<Takeover>) {});
  mux.Handle("/api/status", [](const Request&, Reply) {});
  EXPECT_EQ(mux.Paths(), (std::vector<std::string>{"/", "/ws", "/api/status"}));
  ASSERT_NE(mux.Find("/ws"), nullptr);
  EXPECT_TRUE(mux.Find("/ws")->takeover);
  EXPECT_EQ(mux.Find("/api/status/"), nullptr);
  EXPECT_EQ(mux.Find("/index.html"), nullptr);
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The real server on a loopback port, with short limits.
class ServeTest : public ::testing::Test {
 protected:
  // /hello replies at once, while /hold keeps each taken-over connection in held under mu until
  // the test drops it. Port 0 lets the system choose, BoundPort reads it back, and io.run on the
  // thread drives everything Serve set up.
  void start(Limits limits) {
    auto router = std::make_shared<Router>();
    router->Handle("/hello", [](const Request&, Reply reply) {
      reply(Response::Make(200, "text/plain", "hi"));
    });
    router->HandleTakeover("/hold", [this](std::unique_ptr<Takeover> t) {
      std::lock_guard lock(mu);
      held.push_back(std::move(t));
    });
    auto l = Listen(io, 0);
    ASSERT_TRUE(l.ok());
    listener = *l;
    port = static_cast<unsigned short>(BoundPort(listener));
    Serve(listener, router, nullptr, limits);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    {
      // Held takeovers are dropped while io still runs; then the work guard reset and stop let
      // io.run return, so the join does not hang.
      std::lock_guard lock(mu);
      held.clear();
    }
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // A blocking client socket from `from` whose reads give up after 5 s.
  tcp::socket dial(const char* from = "127.0.0.1") {
    tcp::socket s(clientIo);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    timeval tv{5, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }
  // Everything the server sends until it closes (or 5 s pass without a byte).
  static std::string readAll(tcp::socket& s, boost::system::error_code& end) {
    std::string out;
    char buf[4096];
    for (;;) {
      // Any error ends the loop, including eof; `end` tells the caller which one it was.
      size_t n = s.read_some(asio::buffer(buf), end);
      if (end) return out;
      out.append(buf, n);
    }
  }
  std::string get(tcp::socket& s, const std::string& path) {
    // Connection: close makes the server close after replying, so readAll ends on eof.
    asio::write(s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    boost::system::error_code end;
    return readAll(s, end);
  }

  asio::io_context io, clientIo;
  // Keeps io.run from returning before any work is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<Listener> listener;
  unsigned short port = 0;
  std::mutex mu;
  std::vector<std::unique_ptr<Takeover>> held;
};

TEST_F(ServeTest, SilentAndTricklingClientsAreCutOffAtTheDeadline) {
  start(Limits{300ms, 300ms, 64});
  auto silent = dial();
  auto trickle = dial();
  auto begun = std::chrono::steady_clock::now();
  // One byte every 50 ms means the 21-byte request line alone needs about a second, well past the
  // 300 ms deadline; the loop quits on the first failed write.
  std::thread dribble([&] {
    boost::system::error_code ec;
    for (char c : std::string("GET /hello HTTP/1.1\r\n")) {
      asio::write(trickle, asio::buffer(&c, 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  for (auto* s : {&silent, &trickle}) {
    boost::system::error_code end;
    EXPECT_EQ(readAll(*s, end), "") << "closed without an answer";
    // Bytes that reach the server after its last read turn its close into a
    // reset; either way the connection was cut, not left to the 5 s guard.
    if (s == &silent)
      EXPECT_EQ(end, asio::error::eof) << end.message();
    else
      EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
  }
  // The elapsed time covers both reads, since they run one after the other.
  auto took = std::chrono::steady_clock::now() - begun;
  dribble.join();
  EXPECT_LT(took, 3s) << "cut at the 300 ms deadline, not by the 5 s read guard";
  std::printf("both cut off after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // After the slow clients are cut, a fresh client sending at once is still served.
  auto prompt = dial();
  EXPECT_NE(get(prompt, "/hello").find("200 OK"), std::string::npos) << "a prompt client is served";
}

TEST_F(ServeTest, OnePeerAddressMayHoldOnlySoManyConnections) {
  // With a cap of 3, two idle sockets and one handed to /hold fill this address's places.
  start(Limits{30s, 30s, 3});
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(dial());
  idle.push_back(dial());
  asio::write(idle.back(), asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Waits up to about a second for the takeover handler to run, so all three places are taken
  // before the next dial.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!held.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }

  auto over = dial();
  boost::system::error_code end;
  // The refused connection gets this fixed reply and is closed; 39 is the byte length of the
  // message line, newline included.
  EXPECT_EQ(readAll(over, end),
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 39\r\n\r\n"
            "too many connections from this address\n");

  auto other = dial("127.0.0.2");
  EXPECT_NE(get(other, "/hello").find("200 OK"), std::string::npos) << "other addresses unaffected";

  // The server frees the place asynchronously, so the test retries up to 50 times.
  idle[0].close();
  std::string answer;
  for (int i = 0; i < 50 && answer.find("200 OK") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    auto again = dial();
    answer = get(again, "/hello");
  }
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << "a closed connection frees its place";

  // Held now: idle[1] and the taken-over idle[2]. The takeover keeps counting
  // until whoever took the connection lets go of it.
  auto third = dial();
  // `third` takes the free place, so `fourth` is refused.
  auto fourth = dial();
  EXPECT_NE(readAll(fourth, end).find("429"), std::string::npos);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(held.size(), 1u);
    // Releasing the takeover frees its place, so `fifth` is served.
    held.clear();
  }
  auto fifth = dial();
  EXPECT_NE(get(fifth, "/hello").find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace polanvik::http
