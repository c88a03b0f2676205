#pragma once

#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace polanvik::config {

inline constexpr int kDefaultPort = 18421;

struct Config {
  long Port = kDefaultPort;
  // ":<port>", every interface.
  std::string Addr() const;
};

// Outcome of reading the command line when it does not yield a Config.
struct ParseExit {
  int status;          // 0 after a help request, 2 after a fault
  std::string output;  // what goes to standard error
};

// Reads the options that follow the program name (argv[0] names the program in
// the usage text). Either a Config or the exit the process must take.
std::variant<Config, ParseExit> ParseArgs(const std::vector<std::string>& argv);

// ParseArgs on the process's command line; prints and exits on help or fault.
Config Parse(int argc, char** argv);

// The IPv4 address phones on the local network should use, "127.0.0.1" when none fits.
std::string GetLanIP();
// The same choice over a given address list (nothing: the list could not be read).
std::string GetLanIPFrom(const std::optional<std::vector<platform::InterfaceAddress>>& list);

bool isVirtualAdapterIP(std::string_view ip);

}  // namespace polanvik::config
