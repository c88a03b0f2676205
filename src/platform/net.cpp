/*
 * Copies the getifaddrs list into plain records, one per entry, including entries with no address
 * or a non-IP family (kind Other, zero bytes), then frees the list.
 */
#include "platform/net.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace polanvik::platform {

std::optional<std::vector<InterfaceAddress>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress a;
    a.name = it->ifa_name ? it->ifa_name : "";
    a.hasNetmask = it->ifa_netmask != nullptr;
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      a.kind = InterfaceAddress::Kind::IPv4;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET6) {
      a.kind = InterfaceAddress::Kind::IPv6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace polanvik::platform
