#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace polanvik::platform {

// One entry of the system's interface address list, in the system's order.
struct InterfaceAddress {
  std::string name;
  enum class Kind { IPv4, IPv6, Other } kind = Kind::Other;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes
  bool hasNetmask = false;
};

// All addresses of all interfaces (up or down), or nothing when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> InterfaceAddresses();

}  // namespace polanvik::platform
