/*
 * Table-driven tests cover several pieces of config code: how ParseArgs reads a command line, how
 * Config forms its listen address, how GetLanIPFrom picks one address from an interface list, and
 * how isVirtualAdapterIP classifies dotted strings. They also check the cloud endpoints derived
 * from one host. ParseArgs returns a variant holding either a Config or a ParseExit with an exit
 * status and output text, and each parse case checks exactly one of those branches. Small helpers
 * build the interface addresses, so each selection case lists only names, bytes and whether a
 * netmask is present.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "config/cloud.h"
#include "config/config.h"

namespace polanvik::config {
namespace {

// One command line and its expected outcome: port is compared only when exitStatus is negative,
// firstLine only when it is not.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // after the program name
  int exitStatus;                 // -1: parsed
  long port;
  const char* firstLine;          // expected first line on exit, "" for the usage itself
};

// Every ParseExit output ends with this text, both for help requests (status 0) and for errors
// (status 2), where it follows the single error line.
const std::string kUsage =
    "Usage of polanvik:\n  -port int\n    \tHTTP/WebSocket server port (default 18421)\n";

class ParseArgsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgsTest, Table) {
  const ParseCase& c = GetParam();
  // The program name is put first so each case's args start at the first real argument, as
  // ParseArgs receives a full argv.
  std::vector<std::string> argv{"polanvik"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = ParseArgs(argv);
  // A negative exitStatus marks a case that must yield a Config; only its Port is checked.
  if (c.exitStatus < 0) {
    ASSERT_TRUE(std::holds_alternative<Config>(r));
    EXPECT_EQ(std::get<Config>(r).Port, c.port);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  const auto& exit = std::get<ParseExit>(r);
  EXPECT_EQ(exit.status, c.exitStatus);
  // For notANumber the expected output is the line `invalid value "abc" for flag -port: parse
  // error`, a newline, then kUsage; an empty firstLine (the help cases) expects kUsage alone.
  std::string expected = std::string(c.firstLine).empty() ? kUsage : std::string(c.firstLine) + "\n" + kUsage;
  EXPECT_EQ(exit.output, expected);
}

// The cases show that one or two leading dashes are accepted, with the value after a space or an
// equals sign, and that the last -port wins. Parsing stops at the first non-option, at `--` and at
// a lone `-`, so later arguments, even bad ones, are ignored. Negative, zero and 70000 all pass
// with no port-range check, hex and underscores are read, and only a value too large to parse is
// out of range. Undefined flags are reported with one dash and no value.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseArgsTest,
    ::testing::Values(
        ParseCase{"none", {}, -1, 18421, ""},
        ParseCase{"space", {"-port", "9000"}, -1, 9000, ""},
        ParseCase{"equals", {"-port=9000"}, -1, 9000, ""},
        ParseCase{"doubleDashSpace", {"--port", "9000"}, -1, 9000, ""},
        ParseCase{"doubleDashEquals", {"--port=9000"}, -1, 9000, ""},
        ParseCase{"lastWins", {"-port", "1", "-port", "2"}, -1, 2, ""},
        ParseCase{"stopsAtNonOption", {"serve", "-port", "abc"}, -1, 18421, ""},
        ParseCase{"stopsAfterValue", {"-port", "80", "x", "-bogus"}, -1, 80, ""},
        ParseCase{"doubleDashEnds", {"--", "-port", "7"}, -1, 18421, ""},
        ParseCase{"loneDashIsNonOption", {"-", "-port", "7"}, -1, 18421, ""},
        ParseCase{"negativePassesThrough", {"-port", "-5"}, -1, -5, ""},
        ParseCase{"zero", {"-port=0"}, -1, 0, ""},
        ParseCase{"large", {"-port=70000"}, -1, 70000, ""},
        ParseCase{"hex", {"-port=0x1F90"}, -1, 8080, ""},
        ParseCase{"underscores", {"-port=18_421"}, -1, 18421, ""},
        ParseCase{"help", {"-h"}, 0, 0, ""},
        ParseCase{"helpLong", {"--help"}, 0, 0, ""},
        ParseCase{"helpWord", {"-help"}, 0, 0, ""},
        ParseCase{"notANumber", {"-port", "abc"}, 2, 0, "invalid value \"abc\" for flag -port: parse error"},
        ParseCase{"fraction", {"-port=1.5"}, 2, 0, "invalid value \"1.5\" for flag -port: parse error"},
        ParseCase{"emptyValue", {"-port="}, 2, 0, "invalid value \"\" for flag -port: parse error"},
        ParseCase{"tooBig", {"-port=99999999999999999999"}, 2, 0,
                  "invalid value \"99999999999999999999\" for flag -port: value out of range"},
        ParseCase{"missingValue", {"-port"}, 2, 0, "flag needs an argument: -port"},
        ParseCase{"undefined", {"-verbose"}, 2, 0, "flag provided but not defined: -verbose"},
        ParseCase{"undefinedWithValue", {"--x=1"}, 2, 0, "flag provided but not defined: -x"},
        ParseCase{"tripleDash", {"---port=1"}, 2, 0, "bad flag syntax: ---port=1"},
        ParseCase{"equalsOnly", {"-=1"}, 2, 0, "bad flag syntax: -=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Addr has no host part: a colon and the port, so the default gives ":18421".
TEST(ConfigTest, AddrIsColonAndPort) {
  EXPECT_EQ(Config{}.Addr(), ":18421");
  EXPECT_EQ(Config{8080}.Addr(), ":8080");
}

// Copies the four bytes into the front of bytes; mask defaults to true, so only noNetmaskSkipped
// builds an address without a netmask.
platform::InterfaceAddress v4(const char* name, std::array<uint8_t, 4> b, bool mask = true) {
  platform::InterfaceAddress a;
  a.name = name;
  a.kind = platform::InterfaceAddress::Kind::IPv4;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  a.hasNetmask = mask;
  return a;
}

platform::InterfaceAddress v6(const char* name, std::array<uint8_t, 16> b) {
  platform::InterfaceAddress a;
  a.name = name;
  a.kind = platform::InterfaceAddress::Kind::IPv6;
  a.bytes = b;
  a.hasNetmask = true;
  return a;
}

// Builds the IPv4-mapped IPv6 form (ten zero bytes, two 0xFF, then the IPv4 bytes);
// mappedIPv4Counts expects GetLanIPFrom to treat it as that IPv4 address.
platform::InterfaceAddress mapped(const char* name, std::array<uint8_t, 4> b) {
  std::array<uint8_t, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, b[0], b[1], b[2], b[3]};
  return v6(name, bytes);
}

// want is the exact string GetLanIPFrom must return.
struct LanCase {
  const char* name;
  std::vector<platform::InterfaceAddress> list;
  const char* want;
};

class LanIPTest : public ::testing::TestWithParam<LanCase> {};

TEST_P(LanIPTest, Table) { EXPECT_EQ(GetLanIPFrom(GetParam().list), GetParam().want); }

const std::array<uint8_t, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<uint8_t, 16> kGlobal6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

INSTANTIATE_TEST_SUITE_P(
    Selection, LanIPTest,
    ::testing::Values(
        LanCase{"bridgeSkipped", {v4("lo0", {127, 0, 0, 1}), v4("bridge", {172, 17, 0, 1}), v4("en0", {192, 168, 1, 20})},
                "192.168.1.20"},
        LanCase{"onlyLinkLocal", {v4("lo0", {127, 0, 0, 1}), v4("en0", {169, 254, 12, 7})}, "127.0.0.1"},
        LanCase{"privateBeatsEarlierPublic", {v4("en0", {203, 0, 113, 7}), v4("en1", {10, 0, 0, 5})}, "10.0.0.5"},
        LanCase{"firstPublicWithoutPrivate", {v4("en0", {203, 0, 113, 7}), v4("en1", {198, 51, 100, 9})},
                "203.0.113.7"},
        LanCase{"hostOnlySkipped", {v4("vbox", {192, 168, 56, 1}), v4("en0", {192, 168, 1, 3})}, "192.168.1.3"},
        LanCase{"ipv6Only", {v6("lo0", kLoop6), v6("en0", kGlobal6)}, "127.0.0.1"},
        LanCase{"mappedIPv4Counts", {v6("en0", kGlobal6), mapped("en0", {192, 168, 7, 7})}, "192.168.7.7"},
        LanCase{"noNetmaskSkipped", {v4("en0", {192, 168, 1, 9}, false), v4("en1", {10, 1, 1, 1})}, "10.1.1.1"},
        LanCase{"private172_16", {v4("en0", {172, 16, 5, 4})}, "172.16.5.4"},
        LanCase{"public172_32", {v4("en0", {172, 32, 0, 1})}, "172.32.0.1"},
        LanCase{"loopbackRange", {v4("lo", {127, 1, 2, 3})}, "127.0.0.1"},
        LanCase{"empty", {}, "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// nullopt stands for an interface list that could not be read; it falls back exactly as an empty
// list does.
TEST(LanIPTest, UnreadableListFallsBackToLoopback) { EXPECT_EQ(GetLanIPFrom(std::nullopt), "127.0.0.1"); }

// The cases fix the ranges: 169.254, 172.17 through 172.31 (not 172.16, 172.32, 172.3 or 172.200),
// 192.168.56 and 192.168.99 (not 192.168.156). Strings with three or five parts count as virtual,
// so they are never picked. 169.2540.0.1 is not virtual, so matching is by octet, not by text
// prefix.
TEST(VirtualAdapterTest, Table) {
  struct {
    const char* ip;
    bool virt;
  } cases[] = {
      {"169.254.1.1", true},    {"172.17.0.1", true},     {"172.20.0.1", true},
      {"172.31.255.254", true}, {"172.16.5.4", false},    {"172.32.0.1", false},
      {"172.3.0.1", false},     {"172.200.0.1", false},   {"192.168.56.1", true},
      {"192.168.99.100", true}, {"192.168.156.1", false}, {"192.168.5.99", false},
      {"10.0.0", true},         {"1.2.3.4.5", true},      {"169.2540.0.1", false},
      {"192.168.1.20", false},
  };
  // Streaming c.ip names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(isVirtualAdapterIP(c.ip), c.virt) << c.ip;
}

// Every endpoint embeds the host with its port unchanged; the relay uses wss and /api/ws, the
// others https, and the website ends with a slash.
TEST(CloudEndpointsTest, AllFormedFromTheHost) {
  auto e = CloudEndpointsFor("127.0.0.1:8443");
  EXPECT_EQ(e.relayEndpoint, "wss://127.0.0.1:8443/api/ws");
  EXPECT_EQ(e.manifestURL, "https://127.0.0.1:8443/downloads/version.json");
  EXPECT_EQ(e.apiBase, "https://127.0.0.1:8443/api");
  EXPECT_EQ(e.website, "https://127.0.0.1:8443/");
}

}  // namespace
}  // namespace polanvik::config
