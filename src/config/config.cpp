/*
 * Reads the command line, which defines only -port besides -h and -help, and picks a LAN IPv4
 * address. ParseArgs checks each flag value with parseInt; any fault returns status 2 with the
 * usage text, and Parse prints that output and exits. GetLanIPFrom skips loopback, addresses
 * without a netmask and those isVirtualAdapterIP flags, preferring the first private address.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace polanvik::config {
namespace {

std::string usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -port int\n    \tHTTP/WebSocket server port (default {})\n",
                     program, kDefaultPort);
}

// Underscores may only separate digits (after an optional base prefix).
bool underscoreOK(std::string_view s) {
  // saw holds the last character's class: '^' none yet, '0' digit, '_' underscore, '!' other.
  // "1__2" and "_1" fail at an underscore, while "0x_1" passes since the prefix counts as a digit.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing 0x20 folds ASCII capitals to lower case, so 0X, 0O and 0B count as prefixes too.
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'b' || b == 'o' || b == 'x') {
      hex = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character right after an underscore, as in "1_x", rejects.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", rejects.
  return saw != '_';
}

enum class IntFault { None, Syntax, Range };

// A signed integer with base prefixes (0x, 0o, 0b, leading 0 for octal) and
// digit-separating underscores, as integer options are usually written.
IntFault parseInt(std::string_view text, long& out) {
  std::string_view s = text;
  if (s.empty()) return IntFault::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 2 && (s[1] | 0x20) == 'x') base = 16, s.remove_prefix(2);
    else if (s.size() >= 2 && (s[1] | 0x20) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 2 && (s[1] | 0x20) == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1), s = s.empty() ? std::string_view("0") : s;
  }
  if (s.empty()) return IntFault::Syntax;
  bool underscores = false;
  unsigned long long value = 0;
  // A negative number may reach one more than LONG_MAX in magnitude, so LONG_MIN itself parses.
  const unsigned long long limit = neg ? static_cast<unsigned long long>(LONG_MAX) + 1 : LONG_MAX;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    char lower = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9') d = c - '0';
    else if (lower >= 'a' && lower <= 'z') d = lower - 'a' + 10;
    else return IntFault::Syntax;
    // Letters count 10 to 35; any digit not below the base, like 9 in octal, is a syntax fault.
    if (d >= base) return IntFault::Syntax;
    // value*base+d stays within limit exactly when value <= (limit-d)/base; on overflow the loop
    // goes on, so a later bad character still reports Syntax rather than Range.
    if (value > (limit - d) / base) overflow = true;
    else value = value * base + d;
  }
  // Underscore placement is checked over the whole original text, sign and prefix included, only
  // when one was seen.
  if (underscores && !underscoreOK(text)) return IntFault::Syntax;
  if (overflow) return IntFault::Range;
  out = neg ? static_cast<long>(0 - value) : static_cast<long>(value);
  return IntFault::None;
}

}  // namespace

std::string Config::Addr() const { return fmt::format(":{}", Port); }

std::variant<Config, ParseExit> ParseArgs(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? "polanvik" : argv[0];
  auto fail = [&](const std::string& line) { return ParseExit{2, line + "\n" + usage(program)}; };
  Config cfg;
  for (size_t i = 1; i < argv.size(); i++) {
    const std::string& arg = argv[i];
    // The first argument that is not a flag, or a lone "-", ends parsing; the arguments after it
    // are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "port") {
      if (name == "h" || name == "help") return ParseExit{0, usage(program)};
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= argv.size()) return fail("flag needs an argument: -" + name);
      // In "-port 8080" the value is the following argument, which the loop then skips.
      value = argv[++i];
    }
    long port = 0;
    switch (parseInt(*value, port)) {
      case IntFault::Syntax:
        return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
      case IntFault::Range:
        return fail(fmt::format("invalid value \"{}\" for flag -{}: value out of range", *value, name));
      case IntFault::None: cfg.Port = port; break;
    }
  }
  return cfg;
}

Config Parse(int argc, char** argv) {
  auto r = ParseArgs(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    std::fputs(exit->output.c_str(), stderr);
    std::exit(exit->status);
  }
  return std::get<Config>(r);
}

bool isVirtualAdapterIP(std::string_view ip) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = ip.find('.', start);
    parts.push_back(ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Anything not split into four dotted parts counts as virtual, so GetLanIPFrom skips it.
  if (parts.size() != 4) return true;
  if (parts[0] == "169" && parts[1] == "254") return true;
  if (parts[0] == "172") {
    std::string second(parts[1]);
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(second.c_str(), &end, 10);
    // strtol also accepts leading spaces; the character check keeps the second part to digits and
    // signs.
    bool isNumber = !second.empty() && end && *end == '\0' && errno == 0 &&
                    second.find_first_not_of("+-0123456789") == std::string::npos;
    if (isNumber && n >= 17 && n <= 31) return true;
  }
  if (parts[0] == "192" && parts[1] == "168" && (parts[2] == "56" || parts[2] == "99")) return true;
  return false;
}

std::string GetLanIPFrom(const std::optional<std::vector<platform::InterfaceAddress>>& list) {
  // An unreadable list gives the loopback address.
  if (!list) return "127.0.0.1";
  std::string fallback;
  for (const auto& a : *list) {
    if (!a.hasNetmask) continue;
    const uint8_t* v4 = nullptr;
    if (a.kind == platform::InterfaceAddress::Kind::IPv4) {
      v4 = a.bytes.data();
    } else if (a.kind == platform::InterfaceAddress::Kind::IPv6) {
      // The ::ffff:0:0/96 prefix of IPv4-mapped addresses; their last four bytes hold the IPv4
      // address.
      static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      bool isMapped = std::equal(mapped, mapped + 12, a.bytes.begin());
      if (!isMapped) continue;  // ::1 and every other IPv6 address
      v4 = a.bytes.data() + 12;
    } else {
      continue;
    }
    if (v4[0] == 127) continue;
    std::string text = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    if (isVirtualAdapterIP(text)) continue;
    bool isPrivate = v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) ||
                     (v4[0] == 192 && v4[1] == 168);
    if (isPrivate) return text;
    if (fallback.empty()) fallback = text;
  }
  return fallback.empty() ? "127.0.0.1" : fallback;
}

std::string GetLanIP() { return GetLanIPFrom(platform::InterfaceAddresses()); }

}  // namespace polanvik::config
