/*
 * Checks the update check against a local HTTPS cloud stub whose routes each test sets as JSON,
 * giving a status, a body, headers, or a fault such as cutting the body, stalling after some bytes
 * or never answering. One stub serves the whole suite; SSL_CERT_FILE points at its CA before each
 * test, and loopback bypasses any proxy, so every fetch goes through real TLS. Results are
 * compared in their encoded JSON form, and failures by the prefix naming the step that failed:
 * fetch, status, read or parse.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/cloud/cloud_stub.h"
#include "update/update.h"
#include "util/json.h"

namespace polanvik::update {
namespace {

using namespace std::chrono_literals;

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub_ = std::make_unique<testing::CloudStub>(POLANVIK_SOURCE_DIR);
    // NO_PROXY keeps a proxy from the environment away from the loopback requests.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  static void TearDownTestSuite() { stub_.reset(); }
  void SetUp() override {
    // Reset before each test, since one test points SSL_CERT_FILE elsewhere and leaves it there.
    setenv("SSL_CERT_FILE", stub_->CAFile().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }

  // Serves `route` (server.mjs form) as the manifest.
  static void serveManifest(const json::Value& route) {
    // Sends the whole route table, holding just the manifest path.
    json::Value routes = json::Value::object();
    routes["/downloads/version.json"] = route;
    stub_->SetRoutes(routes.dump());
  }
  static Result<CheckResult> check(const std::string& current,
                                   std::chrono::milliseconds limit = kCheckTimeout) {
    // Without a limit, kCheckTimeout applies, which the ten-second test below measures.
    return CheckURL(stub_->URL("/downloads/version.json"), current, limit);
  }

  static std::unique_ptr<testing::CloudStub> stub_;
};
std::unique_ptr<testing::CloudStub> UpdateCheckTest::stub_;

// A route answering 200 with the given body.
json::Value ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }

struct ManifestCase {
  const char* name;
  json::Value route;
  const char* current;
  std::string want;  // encoded result, or the error text (an error when it has no "{")
  // Set for parse errors, whose tail comes from the JSON parser and is matched only as a prefix.
  bool wantIsPrefix = false;
};

TEST_F(UpdateCheckTest, ReadsTheManifestIntoTheResult) {
  const ManifestCase cases[] = {
      {"same version, html in the notes",
       ok(R"({"version":"1.1.2","release_date":"2026-11-30","release_notes":"<b>notes & more</b>",
              "macos":{"url":"https://dl.example/Polanvik-1.1.2.dmg"}})"),
       "1.1.2",
       "{\"update_available\":false,\"latest_version\":\"1.1.2\",\"current_version\":\"1.1.2\","
       "\"release_date\":\"2026-11-30\","
       "\"release_notes\":\"\\u003cb\\u003enotes \\u0026 more\\u003c/b\\u003e\","
       "\"download_url\":\"https://dl.example/Polanvik-1.1.2.dmg\"}\n"},
      {"newer", ok(R"({"version":"1.1.10","macos":{"url":"https://dl.example/a.dmg"}})"), "1.1.9",
       "{\"update_available\":true,\"latest_version\":\"1.1.10\",\"current_version\":\"1.1.9\","
       "\"release_date\":\"\",\"release_notes\":\"\","
       "\"download_url\":\"https://dl.example/a.dmg\"}\n"},
      {"newer without a macOS address",
       ok(R"({"version":"1.2.0","windows":{"url":"https://dl.example/a.exe"}})"), "1.1.2",
       "{\"update_available\":false,\"latest_version\":\"1.2.0\",\"current_version\":\"1.1.2\","
       "\"release_date\":\"\",\"release_notes\":\"\",\"download_url\":\"\"}\n"},
      {"extra keys", ok(R"({"version":"2","channel":"stable","min_os":[13,0],
              "macos":{"url":"https://dl.example/b.dmg","size":123456}})"),
       "1.9.9",
       "{\"update_available\":true,\"latest_version\":\"2\",\"current_version\":\"1.9.9\","
       "\"release_date\":\"\",\"release_notes\":\"\","
       "\"download_url\":\"https://dl.example/b.dmg\"}\n"},
      {"upper-case keys", ok(R"({"VERSION":"1.2.0","Release_Date":"today","RELEASE_NOTES":"n",
              "MACOS":{"URL":"https://dl.example/c.dmg"}})"),
       "1.1.2",
       "{\"update_available\":true,\"latest_version\":\"1.2.0\",\"current_version\":\"1.1.2\","
       "\"release_date\":\"today\",\"release_notes\":\"n\","
       "\"download_url\":\"https://dl.example/c.dmg\"}\n"},
      {"leading v", ok(R"({"version":"v1.2.0","macos":{"url":"https://dl.example/d.dmg"}})"),
       "1.1.2",
       "{\"update_available\":false,\"latest_version\":\"v1.2.0\",\"current_version\":\"1.1.2\","
       "\"release_date\":\"\",\"release_notes\":\"\","
       "\"download_url\":\"https://dl.example/d.dmg\"}\n"},
      {"wrong type", ok(R"({"version":1.2})"), "1.1.2", "parse manifest: ", true},
      {"wrong type inside macos", ok(R"({"version":"1.2.0","macos":{"url":["x"]}})"), "1.1.2",
       "parse manifest: ", true},
      {"not json", ok("<html>maintenance</html>"), "1.1.2", "parse manifest: ", true},
      {"status 404",
       {{"status", 404}, {"body", R"({"version":"9.9.9"})"}},
       "1.1.2",
       "manifest status: 404"},
      {"status 500", {{"status", 500}, {"body", "oops"}}, "1.1.2", "manifest status: 500"},
      {"status 204", {{"status", 204}}, "1.1.2", "manifest status: 204"},
  };
  // Any status but 200 is an error naming the status, even a 404 whose body is a valid manifest.
  for (const auto& c : cases) {
    serveManifest(c.route);
    auto got = check(c.current);
    // A want without "{" is an error text, since every encoded result is an object.
    if (c.want.find('{') == std::string::npos) {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind with position 0 matches only at the start, a starts-with test.
      if (c.wantIsPrefix)
        EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u)
            << c.name << ": " << got.error().message();
      else
        EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // The encoding ends with a newline and gives absent fields as empty strings.
    EXPECT_EQ(EncodeCheckResult(*got), c.want) << c.name;
  }
}

TEST_F(UpdateCheckTest, CarriesTheInstallerDigestOutsideThePageJson) {
  // Sixty-four hex characters, the length of a SHA-256 digest in hex.
  std::string digest(64, 'e');
  serveManifest(ok(R"({"version":"1.2.0","macos":{"url":"https://dl.example/a.dmg","sha256":")" +
                   digest + "\"}}"));
  auto got = check("1.1.2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->DownloadSHA256, digest);
  EXPECT_EQ(EncodeCheckResult(*got).find(digest), std::string::npos);
}

TEST_F(UpdateCheckTest, FollowsARedirect) {
  // A 302 with a relative Location; the update is only seen if the client followed it to the
  // second route.
  stub_->SetRoutes(json::Value{
      {"/downloads/version.json",
       {{"status", 302}, {"headers", {{"Location", "/downloads/v2.json"}}}}},
      {"/downloads/v2.json", ok(R"({"version":"1.2.0","macos":{"url":"https://d/a.dmg"}})")},
  }
                       .dump());
  auto got = check("1.1.2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->UpdateAvailable);
}

TEST_F(UpdateCheckTest, BodyCutShortIsAReadError) {
  // The body is cut after 12 bytes, so the failure comes while reading, not as a parse error of a
  // partial text.
  serveManifest({{"body", R"({"version":"1.2.0","release_notes":"long"})"}, {"cutAfter", 12}});
  auto got = check("1.1.2");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("read manifest: ", 0), 0u) << got.error().message();
}

TEST_F(UpdateCheckTest, StalledBodyEndsAtTheLimitAsAReadError) {
  serveManifest({{"body", R"({"version":"1.2.0"})"}, {"stallAfter", 5}});
  // Five bytes then silence, under a 300 ms limit: the limit covers reading the body too, not only
  // reaching the server.
  auto got = check("1.1.2", 300ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("read manifest: ", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST_F(UpdateCheckTest, NoAnswerEndsAtTheLimitAsAFetchError) {
  // Without an answer, the failure belongs to the fetch step.
  serveManifest({{"stall", true}});
  auto got = check("1.1.2", 300ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("fetch manifest: ", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().message().find("timed out"), std::string::npos) << got.error().message();
}

TEST_F(UpdateCheckTest, DefaultLimitIsTenSeconds) {
  serveManifest({{"stall", true}});
  auto start = std::chrono::steady_clock::now();
  auto got = check("1.1.2");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("fetch manifest: ", 0), 0u) << got.error().message();
  // Only a lower bound, 500 ms below the ten seconds, so slower runs still pass.
  EXPECT_GE(took, 9500ms);
}

TEST_F(UpdateCheckTest, UntrustedCertificateIsAFetchError) {
  serveManifest(ok(R"({"version":"1.2.0"})"));
  // The system bundle does not hold the stub's CA, so the handshake fails; SetUp restores the
  // variable for the next test.
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  auto got = check("1.1.2");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("fetch manifest: ", 0), 0u) << got.error().message();
}

TEST_F(UpdateCheckTest, NothingListeningIsAFetchError) {
  // Port 1 on loopback, where nothing is expected to listen; the refused connection is a fetch
  // error.
  auto got = CheckURL("https://127.0.0.1:1/downloads/version.json", "1.1.2");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("fetch manifest: ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace polanvik::update
