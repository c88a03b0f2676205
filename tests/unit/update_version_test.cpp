/*
 * Table-driven tests for version parsing and comparison, check-result JSON encoding and manifest
 * decoding. Each table row is checked field by field, and the row's text or name is printed on
 * failure.
 */
#include <gtest/gtest.h>

#include "update/update.h"

namespace polanvik::update {
namespace {

struct ParseCase {
  const char* text;
  VersionNumber want;
};

// A version takes at most three dot-separated parts: missing parts are 0 and a fourth is ignored.
// A part counts only if the whole part is a decimal integer with at most one leading sign. So
// "v1", " 2", "x", "3-rc1" and "+-1" each give 0, while "007" gives 7. A value outside int64, such
// as 9223372036854775808, also gives 0, but INT64_MIN fits.
TEST(UpdateParseVersion, ReadsEachPartAsAWholeDecimalNumber) {
  const ParseCase cases[] = {
      {"1.1.2", {1, 1, 2}},
      {"1.1.10", {1, 1, 10}},
      {"2", {2, 0, 0}},
      {"1.1", {1, 1, 0}},
      {"", {0, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"v1.2.0", {0, 2, 0}},
      {"1.2.0-beta", {1, 2, 0}},
      {"1.2.3-rc1", {1, 2, 0}},
      {"1. 2.3", {1, 0, 3}},
      {"1..3", {1, 0, 3}},
      {"+1.-2.007", {1, -2, 7}},
      {"+-1.--2.+", {0, 0, 0}},
      {"1.x.3", {1, 0, 3}},
      {"9223372036854775807.0.0", {INT64_MAX, 0, 0}},
      {"9223372036854775808.1.1", {0, 1, 1}},
      {"-9223372036854775808", {INT64_MIN, 0, 0}},
  };
  for (const auto& c : cases) {
    VersionNumber got = parseVersion(c.text);
    EXPECT_EQ(got.Major, c.want.Major) << c.text;
    EXPECT_EQ(got.Minor, c.want.Minor) << c.text;
    EXPECT_EQ(got.Patch, c.want.Patch) << c.text;
  }
}

struct NewerCase {
  const char* latest;
  const char* current;
  bool newer;
};

TEST(UpdateIsNewerVersion, ComparesMajorMinorPatchNumerically) {
  const NewerCase cases[] = {
      {"1.1.10", "1.1.9", true},   {"1.1.9", "1.1.10", false},
      {"2", "1.9.9", true},        {"1.1", "1.1.0", false},
      {"1.1.0", "1.1", false},     {"1.1.2", "1.1.2", false},
      {"v1.2.0", "1.1.2", false},  {"1.2.0", "1.1.2", true},
      {"1.10.0", "1.9.99", true},  {"1.1.3", "1.2.0", false},
      {"0.0.1", "", true},         {"", "0.0.0", false},
      {"1.1.2.9", "1.1.2", false}, {"1.1.3-beta", "1.1.2", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNewerVersion(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(UpdateEncodeCheckResult, WritesEveryKeyInOrderWithHtmlEscaped) {
  CheckResult r;
  r.UpdateAvailable = true;
  r.LatestVersion = "1.2.0";
  r.CurrentVersion = "1.1.2";
  r.ReleaseDate = "2026-12-01";
  r.ReleaseNotes = "<b>notes & more</b>\n\"quoted\" 新功能";
  r.DownloadURL = "https://cloud.example/d/Polanvik-1.2.0.dmg?a=1&b=2";
  r.DownloadSHA256 = std::string(64, 'a');
  EXPECT_EQ(
      EncodeCheckResult(r),
      "{\"update_available\":true,\"latest_version\":\"1.2.0\",\"current_version\":\"1.1.2\","
      "\"release_date\":\"2026-12-01\","
      "\"release_notes\":\"\\u003cb\\u003enotes \\u0026 more\\u003c/b\\u003e\\n\\\"quoted\\\" "
      "新功能\","
      "\"download_url\":\"https://cloud.example/d/Polanvik-1.2.0.dmg?a=1\\u0026b=2\"}\n");
}

// A default CheckResult still writes every key, with false and empty strings.
TEST(UpdateEncodeCheckResult, KeepsEmptyKeys) {
  EXPECT_EQ(EncodeCheckResult(CheckResult{}),
            "{\"update_available\":false,\"latest_version\":\"\",\"current_version\":\"\","
            "\"release_date\":\"\",\"release_notes\":\"\",\"download_url\":\"\"}\n");
}

struct ManifestCase {
  const char* name;
  const char* body;
  // Also decides which fields are compared: want is checked only when no error is expected.
  const char* wantError;  // prefix; nullptr: decodes
  Manifest want;
};

// A key spelled exactly wins over case-insensitive matches wherever it appears. Unknown keys and
// extra nested fields are ignored. Nulls, or a null document, leave fields empty. A wrong type
// fails with "<key> holds <type>", prefixed by "macos: " or "windows: " inside those objects.
// Invalid or trailing text fails with the parser's own message.
TEST(UpdateParseManifest, MatchesKeysIgnoringCaseAndRejectsWrongTypes) {
  const ManifestCase cases[] = {
      {"all keys",
       R"({"version":"1.2.0","release_date":"d","release_notes":"n",
           "macos":{"url":"https://m","sha256":"ab"},"windows":{"url":"https://w"}})",
       nullptr,
       {"1.2.0", "d", "n", {"https://m", "ab"}, {"https://w", ""}}},
      {"letter case",
       R"({"VERSION":"1.2.0","Release_Notes":"n","MacOS":{"Url":"https://m"}})",
       nullptr,
       {"1.2.0", "", "n", {"https://m", ""}, {}}},
      {"exact spelling preferred",
       R"({"Version":"1.0.0","version":"2.0.0"})",
       nullptr,
       {"2.0.0", "", "", {}, {}}},
      {"extra keys",
       R"({"version":"1","channel":["beta"],"macos":{"url":"u","size":12}})",
       nullptr,
       {"1", "", "", {"u", ""}, {}}},
      {"nulls leave fields empty", R"({"version":null,"macos":null})", nullptr, {}},
      {"null document", "null", nullptr, {}},
      {"version not a string", R"({"version":120})", "\"version\" holds number", {}},
      {"url not a string", R"({"macos":{"url":5}})", "macos: \"url\" holds number", {}},
      {"windows checked too", R"({"windows":{"url":true}})", "windows: \"url\" holds boolean", {}},
      {"macos not an object", R"({"macos":"https://m"})", "\"macos\" holds string", {}},
      {"sha256 not a string", R"({"macos":{"sha256":1}})", "macos: \"sha256\" holds number", {}},
      {"array document", R"(["1.2.0"])", "manifest is array", {}},
      {"not json", "<html>down</html>", "[json.exception.parse_error", {}},
      {"trailing garbage", R"({"version":"1"} x)", "[json.exception.parse_error", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseManifest(c.body);
    if (c.wantError) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message().rfind(c.wantError, 0), 0u)
          << c.name << ": " << got.error().message();
      continue;
    }
    // The message is printed so an unexpected failure shows its cause.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Version, c.want.Version) << c.name;
    EXPECT_EQ(got->ReleaseDate, c.want.ReleaseDate) << c.name;
    EXPECT_EQ(got->ReleaseNotes, c.want.ReleaseNotes) << c.name;
    EXPECT_EQ(got->MacOS.URL, c.want.MacOS.URL) << c.name;
    EXPECT_EQ(got->MacOS.SHA256, c.want.MacOS.SHA256) << c.name;
    EXPECT_EQ(got->Windows.URL, c.want.Windows.URL) << c.name;
  }
}

}  // namespace
}  // namespace polanvik::update
