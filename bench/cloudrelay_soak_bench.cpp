// Relay client soak: the relay stand-in cuts the connection right after every
// "join", 1,000 times; open descriptors, threads and resident memory are
// printed before and after. Then the "ping" -> "pong" round trip over loopback
// TLS, seen from the relay. Prints figures; fails only when the setup does.
#include <dirent.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloudrelay/client.h"
#include "relay_harness.h"

namespace {

using namespace std::chrono_literals;
using polanvik::relaytest::Json;

// Counts every name in a directory, including "." and "..", so each figure carries a constant
// offset that cancels out when before and after are compared; a directory that cannot be opened
// counts as 0.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Returns the resident set size in KiB from the VmRSS line of /proc/self/status, or -1 when that
// line is absent.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // After the six-character "VmRSS:" prefix, stol skips the padding and stops at the " kB" unit,
  // so a line like "VmRSS:   51234 kB" gives 51234.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Usage {
  size_t fds, threads;
  long rss;
};
// Open descriptors are the entries of /proc/self/fd, and threads are the entries of
// /proc/self/task.
Usage usage() { return {countEntries("/proc/self/fd"), countEntries("/proc/self/task"), rssKiB()}; }

}  // namespace

int main(int argc, char** argv) {
  // A soak of 1,000 dropped connections and 2,000 round trips unless the arguments say otherwise.
  const int drops = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int pings = argc > 2 ? std::atoi(argv[2]) : 2000;
  // Logging goes to a null sink, so standard output carries only the figures.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));

  std::string certDir = polanvik::relaytest::MakeTestCA();
  // Set before any client exists, so a TLS lookup through OpenSSL's SSL_CERT_FILE finds the test
  // CA.
  setenv("SSL_CERT_FILE", (certDir + "/ca.pem").c_str(), 1);
  polanvik::relaytest::RelayProcess relay(certDir);

  polanvik::Runtime rt;
  // The work guard keeps both run() loops alive while nothing is queued; dropping it near the end
  // lets them return.
  auto work = boost::asio::make_work_guard(rt.io);
  std::vector<std::thread> io;
  for (int i = 0; i < 2; ++i) io.emplace_back([&] { rt.io.run(); });

  // The handler increments it on the I/O threads while the main thread polls it, hence atomic.
  std::atomic<int> disconnects = 0;
  auto client = polanvik::cloudrelay::NewClient(
      rt, "123456", polanvik::cloudrelay::Options{relay.endpoint(), 1ms, 5s});
  client->SetPhoneHandlers(nullptr, [&] { ++disconnects; });
  // Polls every millisecond for at most 300 s and reports whether the count reached n.
  auto waitDisconnects = [&](int n) {
    for (auto end = std::chrono::steady_clock::now() + 300s;
         disconnects < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    return disconnects >= n;
  };

  // Figures are taken while connected and settled, after a warm-up.
  auto settle = [&] {
    relay.Command({{"cmd", "drop_on_join"}, {"on", false}});
    // Waits up to 10 s for the client to reconnect, then 200 ms more, so the figures are taken on
    // a settled connection.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !client->IsConnected() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    return client->IsConnected();
  };
  auto soak = [&](int n) {
    // The target is taken before the drop, so n counts only the disconnects of this soak: with 20
    // already seen, soak(1000) waits for 1,020.
    int target = disconnects + n;
    // drop_on_join is turned on before the forced drop, so every reconnect is cut again right
    // after its join until settle turns it off.
    relay.Command({{"cmd", "drop_on_join"}, {"on", true}});
    relay.Command({{"cmd", "drop"}});
    return waitDisconnects(target) && settle();
  };

  relay.Command({{"cmd", "quiet"}, {"on", true}});  // the event list would grow our memory
  client->Connect();
  // The 20-drop warm-up lets one-time allocations happen before the "before" figures are taken.
  if (!soak(20)) return std::fprintf(stderr, "warm-up failed\n"), 1;
  Usage before = usage();
  auto start = std::chrono::steady_clock::now();
  if (!soak(drops)) return std::fprintf(stderr, "soak stalled\n"), 1;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Usage after = usage();
  // The time per drop is secs * 1000 / drops: for example, 3.0 s over 1,000 drops gives 3.0 ms
  // each.
  std::printf("relay soak: %d dropped connections in %.1f s (%.1f ms each)\n", drops, secs,
              secs * 1000 / drops);
  std::printf("  open fds    %zu -> %zu\n", before.fds, after.fds);
  std::printf("  threads     %zu -> %zu\n", before.threads, after.threads);
  std::printf("  rss KiB     %ld -> %ld\n", before.rss, after.rss);

  // The count taken before the command is passed to WaitEvent as its starting point.
  size_t from = relay.EventCount();
  relay.Command({{"cmd", "ping_rtt"}, {"code", "123456"}, {"count", pings}});
  auto rtt = relay.WaitEvent([](const Json& e) { return e["event"] == "rtt"; }, 1s, from);
  if (!rtt) return std::fprintf(stderr, "no round trips\n"), 1;
  std::vector<double> ms = (*rtt)["ms"].get<std::vector<double>>();
  std::sort(ms.begin(), ms.end());
  // Takes index floor(p * size), clamped to the last sample: with 2,000 samples, p50 is ms[1000]
  // and p99 is ms[1980].
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  std::printf("relay ping->pong over loopback TLS, %zu round trips: p50 %.3f ms, p99 %.3f ms\n",
              ms.size(), pct(0.50), pct(0.99));

  // Shutdown order: the client is closed and released, the guard is dropped, 200 ms are allowed
  // for pending handlers, then the loop is stopped and its threads are joined.
  client->Close();
  client.reset();
  work.reset();
  std::this_thread::sleep_for(200ms);
  rt.io.stop();
  for (auto& t : io) t.join();
  std::filesystem::remove_all(certDir);
  return 0;
}
