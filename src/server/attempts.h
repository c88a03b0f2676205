#pragma once

// Failed room-code attempts per remote address. The code is the only key to the
// presentation and anyone on the network (or any web page in the user's
// browser) can try codes, so an address that keeps guessing is shut out for a
// while; a phone that types its code right once or twice never notices.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace polanvik::server {

struct GuessLimits {
  int maxFailures = 10;                                       // within one window
  std::chrono::nanoseconds window = std::chrono::minutes(1);  // counting period
  std::chrono::nanoseconds block = std::chrono::minutes(5);   // refusal after the limit
};

class AttemptLimiter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  AttemptLimiter(Now now, GuessLimits limits);

  // True while the address is shut out; such attempts are not looked up.
  bool Blocked(const std::string& host);
  void Failed(const std::string& host);
  // A correct code clears the address's count.
  void Succeeded(const std::string& host);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point windowStart;
    int failures = 0;
    std::chrono::steady_clock::time_point blockedUntil;
  };
  void prune(std::chrono::steady_clock::time_point now);

  Now now_;
  GuessLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The address part of "ip:port" / "[ip]:port", IPv4-mapped IPv6 as plain IPv4.
std::string hostOf(const std::string& remoteAddr);

}  // namespace polanvik::server
