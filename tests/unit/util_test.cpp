/*
 * Tests the Error and Result helpers and the JSON writer and lookup. These cover the escaping,
 * number formatting and key-matching rules the update code relies on.
 */
#include <gtest/gtest.h>

#include "util/error.h"
#include "util/json.h"

namespace polanvik {
namespace {

// Wrap joins the two messages with ": " and keeps the cause reachable. Is looks from the wrapper
// down to its cause, not upward. A default Error is false and so is its cause.
TEST(ErrorTest, WrapKeepsTheCause) {
  Error cause("connection refused");
  Error err = Error::Wrap("dial failed", cause);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message(), "dial failed: connection refused");
  EXPECT_TRUE(err.Is(cause));
  EXPECT_FALSE(cause.Is(err));
  EXPECT_EQ(err.cause().message(), "connection refused");
  EXPECT_FALSE(Error());
  EXPECT_FALSE(Error().cause());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

// Records a failed Marshal but returns an empty string, so the case loops keep going and report
// every mismatch.
std::string marshal(const json::Value& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : "";
}

// Output is the shortest text that reads back as the same double. Exponent form is used below 1e-6
// and from 1e21 up, with an explicit "+" for large exponents; 1e-6 and 1e20 stay plain.
TEST(JsonWriterTest, Doubles) {
  struct {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1"},          {0.5, "0.5"},     {-0.25, "-0.25"}, {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},  {1e21, "1e+21"},  {1e20, "100000000000000000000"},    {0.1, "0.1"},
      {0.0, "0"},          {123.456, "123.456"}, {1.0 / 3, "0.3333333333333333"}, {-1e-10, "-1e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(json::Value(c.in)), c.out) << c.in;
}

// Infinity and NaN, even nested in an object, make Marshal fail instead of emitting text.
TEST(JsonWriterTest, NonFiniteIsAnError) {
  EXPECT_FALSE(json::Marshal(json::Value(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(json::Marshal(json::Value::object({{"x", std::nan("")}})));
}

// HTML-sensitive characters, other control characters and U+2028/U+2029 are escaped. \n, \t and \r
// use their short forms. Invalid UTF-8, including a lone lead byte, becomes U+FFFD, while valid
// non-ASCII text passes through.
TEST(JsonWriterTest, Strings) {
  struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"演示备注", "\"演示备注\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff utf8", R"("bad\ufffd utf8")"},
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(json::Value(c.in)), c.out) << c.in;
}

// Keys keep insertion order and the output has no whitespace.
TEST(JsonWriterTest, KeepsKeyOrderCompact) {
  json::Value v = json::Value::object();
  v["type"] = "slide_update";
  v["payload"] = json::Value::object({{"currentSlide", 3}, {"totalSlides", 10}, {"hasPPT", false}});
  v["list"] = json::Value::array({1, -2, nullptr, true});
  EXPECT_EQ(marshal(v),
            R"({"type":"slide_update","payload":{"currentSlide":3,"totalSlides":10,"hasPPT":false},"list":[1,-2,null,true]})");
}

// Exact "action" wins over the earlier "ACTION". A non-object or a missing key gives nullptr.
TEST(JsonFindKeyTest, ExactFirstThenCaseInsensitive) {
  auto v = *json::Parse(R"({"ACTION":"prev","action":"next","Index":2})");
  ASSERT_NE(json::FindKey(v, "action"), nullptr);
  EXPECT_EQ(*json::FindKey(v, "action"), "next");
  EXPECT_EQ(*json::FindKey(v, "index"), 2);
  EXPECT_EQ(json::FindKey(v, "missing"), nullptr);
  EXPECT_EQ(json::FindKey(json::Value::array(), "x"), nullptr);
}

TEST(JsonParseTest, ErrorsCarryParserText) {
  auto r = json::Parse("{bad");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace polanvik
