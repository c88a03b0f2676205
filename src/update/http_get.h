#pragma once

// One HTTP GET through libcurl, shared by the manifest check and the download.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/trust.h"
#include "util/error.h"

namespace polanvik::update::detail {

// Receives the final response (after redirects). Returning false stops the
// transfer.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual bool Headers(long status) = 0;
  virtual bool Body(std::string_view chunk) = 0;
};

struct GetOptions {
  std::chrono::milliseconds timeout{0};  // whole transfer; 0: none
  bool httpsOnly = false;                // also for redirects
  // Roots to verify servers with; none: the program's, as the relay link uses.
  std::optional<platform::TrustRoots> trust{};
};

struct GetOutcome {
  // Status of the final response once its headers arrived in full, else 0.
  long status = 0;
  // Set when the transfer did not finish, also when the receiver stopped it.
  Error error;
};

GetOutcome Get(const std::string& url, const GetOptions& options, Receiver& receiver);

}  // namespace polanvik::update::detail
