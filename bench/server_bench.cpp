// Local phone link over loopback: round trips of "ping" -> "pong" and of
// "slide_cmd" -> short "slide_update" (p50, p99), beside a minimal WebSocket
// echo server built from the same libraries (the floor). Then 1,000 idle
// phones held open: resident memory per connection and the "ping" p99 with
// them open. Prints figures; fails only when the setup does.
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/takeover.h"
#include "server/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The floor: accept, then echo every message back, nothing else.
asio::awaitable<void> echoSession(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  ws.text(true);
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto [wec, wn] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    buf.consume(buf.size());
  }
}

asio::awaitable<void> echoServer(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echoSession(std::move(socket)), asio::detached);
  }
}

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  Client(int port, const std::string& target) {
    ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.handshake("127.0.0.1", target);
    ws.text(true);
  }
  std::string Read() {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
};

struct Figures {
  double p50us, p99us;
};

Figures roundTrips(Client& c, const std::string& send, const std::string& expect, int n) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    c.ws.write(asio::buffer(send));
    std::string got = c.Read();
    auto t1 = Clock::now();
    if (got != expect) {
      std::fprintf(stderr, "unexpected reply: %s\n", got.c_str());
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[n / 2], us[std::min<size_t>(n - 1, n * 99 / 100)]};
}

void print(const char* what, Figures f, Figures floor) {
  std::printf("%-40s p50 %7.1f us   p99 %7.1f us   p99/floor %.2f\n", what, f.p50us, f.p99us,
              f.p99us / floor.p99us);
}

}  // namespace

// The program takes only so many connections from one address, so the idle
// phones come from several loopback addresses (127.0.0.2, 127.0.0.3, ...),
// each well under that cap, as phones on a network each have their own.
constexpr int kPhonesPerAddress = 48;

// Child mode: holds `count` joined phones open until it is killed. Reports
// to the parent how many joined and how many were refused (and the first
// reason), so a refusal is a figure rather than an abort.
int idlePhones(int port, const std::string& code, int count) {
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> phones;
  int refused = 0;
  std::string firstReason;
  for (int i = 0; i < count; ++i) {
    try {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
      auto& sock = ws->next_layer();
      sock.open(tcp::v4());
      auto from =
          asio::ip::make_address_v4(0x7f000002u + static_cast<unsigned>(i / kPhonesPerAddress));
      sock.bind(tcp::endpoint(from, 0));
      sock.connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      ws->handshake("127.0.0.1", "/ws?code=" + code);
      beast::flat_buffer buf;
      ws->read(buf);
      phones.push_back(std::move(ws));
    } catch (const std::exception& e) {
      if (refused++ == 0) firstReason = e.what();
    }
  }
  std::string report =
      std::to_string(phones.size()) + " " + std::to_string(refused) + " " + firstReason + "\n";
  if (write(1, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return 1;
  pause();
  return 0;
}

int run(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--idle-phones") {
    return idlePhones(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 1000;
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  // A socket per idle phone on each side; the child inherits the limit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  polanvik::Runtime rt;
  auto work = asio::make_work_guard(rt.io);
  auto srv = polanvik::server::NewServer(rt);
  srv->SetSlideHandler([](const polanvik::phone::SlideCmdPayload&) {
    return polanvik::phone::SlideOutcome::Stepped;
  });
  auto router = std::make_shared<polanvik::http::Router>();
  router->HandleTakeover(
      "/ws", [srv](std::unique_ptr<polanvik::http::Takeover> t) { srv->HandleWS(std::move(t)); });
  auto listener = polanvik::http::Listen(rt.io, 0);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  int port = static_cast<int>(polanvik::http::BoundPort(*listener));
  polanvik::http::Serve(*listener, router, nullptr);

  tcp::acceptor echoAcceptor(rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int echoPort = echoAcceptor.local_endpoint().port();
  asio::co_spawn(rt.io, echoServer(echoAcceptor), asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { rt.io.run(); });

  const std::string ping = R"({"type":"ping"})", pong = R"({"type":"pong"})";
  const std::string code = srv->RoomCode();
  Client echo(echoPort, "/");
  Client phone(port, "/ws?code=" + code);
  phone.Read();

  // Warm up both paths, then measure them in turns.
  roundTrips(echo, ping, ping, 1000);
  roundTrips(phone, ping, pong, 1000);
  Figures floor = roundTrips(echo, ping, ping, n);
  Figures pings = roundTrips(phone, ping, pong, n);
  // "prev" on the first slide leaves the room as it is, so every reply is the same.
  Figures slides = roundTrips(phone, R"({"type":"slide_cmd","payload":{"action":"prev"}})",
                              R"({"type":"slide_update","payload":{"currentSlide":0,)"
                              R"("totalSlides":10,"direction":1,"hasPPT":false}})",
                              n);
  std::printf("%d round trips each over loopback, 2 I/O threads\n", n);
  print("echo floor (same libraries)", floor, floor);
  print("ping -> pong", pings, floor);
  print("slide_cmd -> short slide_update", slides, floor);
  // For bench/run.sh's table.
  std::printf("FIGURE echo_p99_us %.1f\nFIGURE ping_p99_us %.1f\nFIGURE slide_p99_us %.1f\n",
              floor.p99us, pings.p99us, slides.p99us);
  // The table gets these even should what follows fail.
  std::fflush(stdout);

  // The idle phones live in a child process, so the growth measured here is
  // the server's own.
  long before = rssKiB();
  int toParent[2];
  if (pipe(toParent) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toParent[1], 1);
  posix_spawn_file_actions_addclose(&fa, toParent[0]);
  std::string portArg = std::to_string(port), idleArg = std::to_string(idle);
  char* childArgv[] = {argv[0],        const_cast<char*>("--idle-phones"),
                       portArg.data(), const_cast<char*>(code.c_str()),
                       idleArg.data(), nullptr};
  pid_t child;
  if (posix_spawn(&child, argv[0], &fa, nullptr, childArgv, environ) != 0) return 1;
  close(toParent[1]);
  std::string report;
  char c;
  while (read(toParent[0], &c, 1) == 1 && c != '\n') report += c;
  int joined = 0, refused = 0;
  int used = 0;
  if (std::sscanf(report.c_str(), "%d %d %n", &joined, &refused, &used) < 2) {
    std::fprintf(stderr, "the idle phones' process ended without a report\n");
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::_Exit(1);
  }
  if (refused > 0)
    std::printf("%d of %d idle phones refused (first: %s)\n", refused, idle, report.c_str() + used);
  // Let the server settle its side of the last connections.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after = rssKiB();
  Client probe(port, "/ws?code=" + code);
  probe.Read();
  Figures loaded = roundTrips(probe, ping, pong, n);
  std::printf("%d idle phones: server resident memory +%ld KiB (%.1f KiB per connection)\n", joined,
              after - before, joined ? static_cast<double>(after - before) / joined : 0.0);
  print("ping -> pong with the idle phones open", loaded, floor);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  std::fflush(stdout);
  std::_Exit(0);
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // A refused or broken connection is a result to report, not a crash.
    std::fflush(stdout);
    std::fprintf(stderr, "server_bench: %s\n", e.what());
    std::_Exit(1);
  }
}
