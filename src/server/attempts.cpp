/*
 * Counts failed room-code attempts per address in one map under one mutex, on the injected clock.
 * Failed opens or continues a counting window and, once the count reaches the limit, sets a time
 * until which Blocked answers true; Succeeded forgets the address. Only Failed prunes, and only
 * once the map holds more than 4096 addresses.
 */
#include "server/attempts.h"

namespace polanvik::server {
namespace {
// Above this many tracked addresses, entries with nothing left to remember go.
constexpr size_t kPruneAbove = 4096;
}  // namespace

AttemptLimiter::AttemptLimiter(Now now, GuessLimits limits)
    : now_(std::move(now)), limits_(limits) {}

bool AttemptLimiter::Blocked(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  return it != entries_.end() && now_() < it->second.blockedUntil;
}

void AttemptLimiter::Failed(const std::string& host) {
  std::lock_guard lock(mu_);
  auto now = now_();
  if (entries_.size() > kPruneAbove) prune(now);
  Entry& e = entries_[host];
  // A new entry (failures 0) or one whose window has lapsed starts counting again from now.
  if (e.failures == 0 || now - e.windowStart > limits_.window) {
    e.windowStart = now;
    e.failures = 0;
  }
  // With the defaults, the tenth failure within a minute blocks for five minutes; the count goes
  // back to zero, so after the block a new window needs ten more.
  if (++e.failures >= limits_.maxFailures) {
    e.blockedUntil = now + limits_.block;
    e.failures = 0;
  }
}

void AttemptLimiter::Succeeded(const std::string& host) {
  std::lock_guard lock(mu_);
  entries_.erase(host);
}

void AttemptLimiter::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    // An entry goes only when its block is over and its window has lapsed, so no live count or
    // block is lost.
    return now >= e.blockedUntil && now - e.windowStart > limits_.window;
  });
}

std::string hostOf(const std::string& remoteAddr) {
  std::string host = remoteAddr;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string mapped = "::ffff:";
  if (host.rfind(mapped, 0) == 0 && host.find('.') != std::string::npos) {
    host = host.substr(mapped.size());
  }
  return host;
}

}  // namespace polanvik::server
