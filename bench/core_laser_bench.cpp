// Laser path of the application core, phone to overlay: a LAN phone sends
// "laser_move" 120 times a second over a real WebSocket to the local server
// with the core's laser handlers installed; a recorder child in the overlay
// program's place stamps each line as it reads it. Prints the latency from the
// frame leaving the phone to the line being read. Never fails on speed.
//
//   core_laser_bench [SECONDS]   (default 20)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "cloudrelay/client.h"
#include "http/http.h"
#include "http/takeover.h"
#include "overlay/overlay.h"
#include "server/server.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace polanvik;

namespace {

// Nanoseconds on CLOCK_MONOTONIC, the same clock the recorder uses for its stamps, so a stamp
// minus a send time is a latency.
int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Nearest-rank percentile over a sorted copy: with 2,400 samples, p99 is index ceil(2376) - 1 =
// 2375, and p100 is the maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100 * v.size())) - 1);
  return v[i];
}

// Polls every 10 ms until the path exists, and returns false once the deadline has passed.
bool waitFor(const fs::path& p, seconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The phone: a bare WebSocket client that only sends masked text frames and
// drains whatever the server sends.
class Phone {
 public:
  // Opens a loopback TCP connection to the port and performs the WebSocket upgrade for the room
  // code; it returns false on any connect, write or status failure.
  bool Connect(long port, const std::string& code) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;
    // Without Nagle's algorithm, each small frame leaves at once instead of waiting to be batched,
    // which would distort the latencies.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET /ws?code=" + code +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!writeAll(req)) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(fd_, &c, 1) == 1) head += c;
    // Only a "101" status counts as joined; the other response headers are not checked.
    if (head.rfind("HTTP/1.1 101", 0) != 0) return false;
    // Reads and discards everything the server sends, so its writes never fill the socket buffer
    // and stall it; the loop ends when read returns 0 or an error, for example after the
    // destructor's shutdown.
    drainer_ = std::thread([fd = fd_] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
    return true;
  }
  bool SendText(const std::string& text) {
    std::string frame;
    // Under RFC 6455, 0x81 marks a final frame with the text opcode.
    frame += static_cast<char>(0x81);
    // Lengths under 126 fit in the 7-bit field; 0x80 sets the mask bit that client frames must
    // carry. A laser move of about 50 bytes takes this branch.
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      // The value 126 means a 16-bit big-endian length follows, which covers payloads of up to
      // 65,535 bytes.
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame.append(4, '\0');  // a zero masking key leaves the payload as it is
    frame += text;
    return writeAll(frame);
  }
  // shutdown wakes the drainer's blocking read so that join returns, and the descriptor is closed
  // only after the drainer has stopped using it.
  ~Phone() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (drainer_.joinable()) drainer_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  // Loops over partial writes until everything is sent; a write of 0 or an error fails the whole
  // send.
  bool writeAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(fd_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  std::thread drainer_;
};

}  // namespace

int main(int argc, char** argv) {
  polanvik::log::Setup();
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  constexpr int kRate = 120;
  // At the default of 20 s, that is 2,400 moves.
  const int moves = kRate * seconds;

  fs::path dir = fs::temp_directory_path() / ("core-laser-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path out = dir / "stamps";

  // Static, so the I/O thread lambdas can use the runtime without capturing it, and neither object
  // is destroyed at the _exit below.
  static Runtime rt;
  static app::Core core(rt);
  core.srv = server::NewServer(rt);
  app::makePresenterSlot(core);
  core.roomCode = core.srv->RoomCode();
  // Never connected: the relay instance of the handlers is installed but idle.
  core.cloudClient =
      cloudrelay::NewClient(rt, core.roomCode, {.endpoint = "wss://127.0.0.1:9/api/ws"});
  platform::StartOptions cmd;
  cmd.argv = {OVERLAY_RECORDER, "--detach", "--stamp", out.string()};
  auto overlay = overlay::NewProcessOverlay(cmd);
  if (!overlay.ok()) {
    std::fprintf(stderr, "start recorder: %s\n", overlay.error().message().c_str());
    return 1;
  }
  core.laser = *overlay;
  app::installLaserHandlers(core);
  // The recorder's ".ready" file marks that it is reading; waiting for it keeps its startup out of
  // the first latencies.
  if (!waitFor(out.string() + ".ready", 20s)) return 1;

  auto router = std::make_shared<http::Router>();
  auto srv = core.srv;
  router->HandleTakeover("/ws",
                         [srv](std::unique_ptr<http::Takeover> t) { srv->HandleWS(std::move(t)); });
  // Port 0 lets the system choose a free port, which BoundPort reads back for the phone.
  auto listener = http::Listen(rt.io, 0);
  if (!listener.ok()) return 1;
  http::Serve(*listener, router,
              [](const Error& e) { std::fprintf(stderr, "serve: %s\n", e.message().c_str()); });
  std::vector<std::thread> io;
  for (int i = 0; i < 2; ++i) io.emplace_back([] { rt.io.run(); });

  Phone phone;
  if (!phone.Connect(http::BoundPort(*listener), core.roomCode)) {
    std::fprintf(stderr, "the phone could not join\n");
    return 1;
  }
  // Gives the join 300 ms to finish on the server before any timed move is sent.
  std::this_thread::sleep_for(300ms);

  // The move's number travels in x as (i+1)/10000, which the line's four decimals keep.
  std::vector<int64_t> sent(moves);
  auto next = steady_clock::now();
  for (int i = 0; i < moves; ++i) {
    std::this_thread::sleep_until(next);
    // Advancing a fixed schedule, rather than sleeping after each send, keeps send times from
    // drifting; 1000000 / 120 truncates to 8,333 us per move.
    next += microseconds(1000000 / kRate);
    char text[96];
    std::snprintf(text, sizeof text, R"({"type":"laser_move","payload":{"x":%.4f,"y":0.5}})",
                  (i + 1) / 10000.0);
    // Stamped before the frame is built and written, so the latency includes framing and the
    // socket write.
    sent[i] = monotonicNs();
    if (!phone.SendText(text)) {
      std::fprintf(stderr, "send failed at move %d\n", i);
      return 1;
    }
  }
  // Gives the last moves 500 ms to reach the recorder before it is closed.
  std::this_thread::sleep_for(500ms);
  core.laser->Close();
  // The stamps file appears only after Close, so its presence is taken to mean the recorder has
  // finished writing.
  if (!waitFor(out, 60s)) {
    std::fprintf(stderr, "the recorder wrote nothing\n");
    return 1;
  }
  std::ifstream in(out);
  std::string line;
  std::vector<double> micros;
  while (std::getline(in, line)) {
    long long at = 0;
    double x = 0;
    if (std::sscanf(line.c_str(), "%lld move %lf", &at, &x) != 2) continue;
    // Recovers the move number: x = 0.2400 becomes lround(2400.0) - 1 = 2399; rounding absorbs
    // values like 2399.9999.
    int i = static_cast<int>(std::lround(x * 10000)) - 1;
    // Lines whose number falls outside the moves sent are ignored, like lines that fail to parse.
    if (i < 0 || i >= moves) continue;
    // Nanoseconds are converted to microseconds.
    micros.push_back((at - sent[i]) / 1000.0);
  }
  fs::remove_all(dir);
  if (micros.empty()) {
    std::fprintf(stderr, "no move reached the recorder\n");
    return 1;
  }
  std::printf("laser_move from the LAN phone to the overlay line, %zu of %d moves at %d/s:\n",
              micros.size(), moves, kRate);
  // Counts the moves whose latency went over 1 ms (1,000 us).
  auto over = std::count_if(micros.begin(), micros.end(), [](double us) { return us > 1000; });
  std::printf("  p50 %.1f us   p90 %.1f us   p99 %.1f us   max %.1f us   over 1 ms: %zd\n",
              percentile(micros, 50), percentile(micros, 90), percentile(micros, 99),
              percentile(micros, 100), over);
  std::printf("FIGURE laser_p99_us %.1f\n", percentile(micros, 99));
  // _exit does not flush stdio buffers, so the figures must be flushed here first.
  std::fflush(stdout);
  _exit(0);  // threads of the runtime are still live
}
