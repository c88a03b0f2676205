/*
 * Exercises DownloadAndOpen and openFile against one local HTTPS stub shared by the whole suite.
 * The suite trusts the stub's CA and puts a fake xdg-open first on PATH; that script appends its
 * arguments as a line to opened.log. SetUp gives each test, and each case of a looping test, a
 * fresh TMPDIR, an empty log and an empty request list. So the files in tmp_ show exactly what one
 * download left behind. The log shows what it handed to the opener.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cloud/cloud_stub.h"
#include "update/update.h"
#include "util/json.h"

namespace polanvik::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What server.mjs sends for a route with "size".
std::string generated(size_t size) {
  std::string s(size, '\0');
  // Byte i is i modulo 251 (byte 300 is 49). The stub must produce the same bytes for the content
  // comparison and digest checks to pass.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % (251 * 256) % 251);
  return s;
}

// Returns the SHA-256 of data as lower-case hex. EVP_Digest sets len to 32, so the result has 64
// characters.
std::string sha256Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

// The stand-in, a private temporary directory per test, and an `xdg-open`
// first on PATH that records what it was asked to open.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub_ = std::make_unique<testing::CloudStub>(POLANVIK_SOURCE_DIR);
    // NO_PROXY keeps requests to the local stub away from any proxy set in the environment.
    // SSL_CERT_FILE makes the stub's CA the trusted root. SSL_CERT_DIR is cleared so no other
    // certificate directory is consulted.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("SSL_CERT_FILE", stub_->CAFile().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    fs::path bin = fs::path(stub_->Dir()) / "bin";
    fs::create_directories(bin);
    // The fake handler only logs "$*" and exits, so tests can see what would have been opened
    // without launching anything.
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << openedLog().string() << "'\n";
    // Without the execute bit the script could not run as a command.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Prepending makes this script win over any real xdg-open later on PATH.
    setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  }
  static void TearDownTestSuite() { stub_.reset(); }

  void SetUp() override {
    // counter_ keeps directory names unique across tests and across repeated SetUp calls inside
    // one test. DownloadAndOpen is expected to create its temp file under TMPDIR.
    tmp_ = fs::path(stub_->Dir()) / ("tmp-" + std::to_string(counter_++));
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    // Clearing the log keeps earlier opens from satisfying a later opened() wait.
    fs::remove(openedLog());
    // Clearing the recorded requests lets Requests() describe only the current case.
    stub_->ClearRequests();
  }

  static fs::path openedLog() { return fs::path(stub_->Dir()) / "opened.log"; }

  // Lines recorded by the fake xdg-open once `until` shows up (it runs
  // unwaited), or what is there after 10 s.
  static std::string opened(const std::string& until) {
    // 500 polls of 20 ms give the 10 s limit.
    for (int i = 0; i < 500; ++i) {
      std::string log = readFile(openedLog());
      if (log.find(until) != std::string::npos) return log;
      std::this_thread::sleep_for(20ms);
    }
    return readFile(openedLog());
  }

  std::vector<fs::path> filesInTmp() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(tmp_)) files.push_back(e.path());
    return files;
  }

  static std::unique_ptr<testing::CloudStub> stub_;
  static int counter_;
  fs::path tmp_;
};
std::unique_ptr<testing::CloudStub> UpdateDownloadTest::stub_;
int UpdateDownloadTest::counter_ = 0;

// The size, 3 MiB plus 17 bytes, makes the body span several megabytes and not a round number of
// them. The run is repeated with no digest and with the correct digest. Each run must leave
// exactly one file with the expected name, mode 0600 and the exact content, and must hand its
// absolute path to the opener once.
TEST_F(UpdateDownloadTest, StreamsToAPrivateFileAndOpensIt) {
  const size_t size = 3 * 1024 * 1024 + 17;
  std::string want = generated(size);
  for (std::string digest : {std::string(), sha256Hex(want)}) {
    // SetUp again so the second iteration starts with an empty directory and log.
    SetUp();
    stub_->SetRoutes(json::Value{{"/d/Polanvik.dmg", {{"size", size}}}}.dump());
    Error err = DownloadAndOpen(stub_->URL("/d/Polanvik.dmg"), digest);
    ASSERT_FALSE(err) << err.message();

    auto files = filesInTmp();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(), std::regex("polanvik-update-[0-9]+\\.dmg")))
        << files[0];
    struct stat st {};
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, which must be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(readFile(files[0]) == want) << "content differs";
    EXPECT_TRUE(files[0].is_absolute());
    // Comparing the whole log, not searching it, proves there was one open call with that path and
    // nothing else.
    EXPECT_EQ(opened(files[0].string()), files[0].string() + "\n");
  }
}

// The digest is compared without regard to letter case. A 302 to another https address on the stub
// is followed, and the file holds the redirect target's body.
TEST_F(UpdateDownloadTest, AcceptsAnUpperCaseDigestAndFollowsHttpsRedirects) {
  std::string body = "disk image";
  std::string digest = sha256Hex(body);
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  stub_->SetRoutes(json::Value{
      {"/latest.dmg", {{"status", 302}, {"headers", {{"Location", stub_->URL("/v2.dmg")}}}}},
      {"/v2.dmg", {{"body", body}}}}
                       .dump());
  Error err = DownloadAndOpen(stub_->URL("/latest.dmg"), digest);
  ASSERT_FALSE(err) << err.message();
  auto files = filesInTmp();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), body);
  EXPECT_EQ(opened(files[0].string()), files[0].string() + "\n");
}

struct FailureCase {
  const char* name;
  json::Value routes;
  std::string url;  // a path on the stand-in, or a whole address
  std::string sha256;
  std::string want;  // error text, or its prefix when wantIsPrefix
  bool wantIsPrefix;
  // False when the call must fail on validation or connection before the stub receives anything.
  bool requested;  // whether the stand-in should have seen a request
};

// Each case must return an error, leave no file in tmp_ and open nothing. Cut connections report
// "write temp file: " even at zero bytes. A wrong digest names the computed value before the
// expected one. Plain http addresses and non-hex digests are refused before any request. An http
// redirect is refused only after the first request.
TEST_F(UpdateDownloadTest, FailuresLeaveNoFileAndOpenNothing) {
  const std::string body(200000, 'x');
  const FailureCase cases[] = {
      {"status 500",
       {{"/a.dmg", {{"status", 500}, {"body", "broken"}}}},
       "/a.dmg",
       "",
       "download status: 500",
       false,
       true},
      {"status 404", json::Value::object(), "/missing.dmg", "", "download status: 404", false,
       true},
      {"cut in the middle",
       {{"/a.dmg", {{"body", body}, {"cutAfter", 100000}}}},
       "/a.dmg",
       "",
       "write temp file: ",
       true,
       true},
      {"cut before the first byte",
       {{"/a.dmg", {{"body", body}, {"cutAfter", 0}}}},
       "/a.dmg",
       "",
       "write temp file: ",
       true,
       true},
      {"digest mismatch",
       {{"/a.dmg", {{"body", body}}}},
       "/a.dmg",
       std::string(64, '0'),
       "verify download: sha256 " + sha256Hex(body) + " does not match the expected " +
           std::string(64, '0'),
       false,
       true},
      {"plain http",
       {{"/a.dmg", {{"body", body}}}},
       "http://127.0.0.1:1/a.dmg",
       "",
       "download: refusing \"http://127.0.0.1:1/a.dmg\": not an https address",
       false,
       false},
      {"redirect to plain http",
       {{"/a.dmg", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/a.dmg"}}}}}},
       "/a.dmg",
       "",
       "download: ",
       true,
       true},
      {"digest not hex",
       {{"/a.dmg", {{"body", body}}}},
       "/a.dmg",
       "abc",
       "download: sha256 \"abc\" is not a hex SHA-256 digest",
       false,
       false},
      {"nothing listening", json::Value::object(), "https://127.0.0.1:1/a.dmg", "",
       "download: ", true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    stub_->SetRoutes(c.routes.dump());
    // Paths starting with "/" are resolved on the stub; full addresses are used unchanged.
    std::string url = c.url.starts_with("/") ? stub_->URL(c.url) : c.url;
    Error err = DownloadAndOpen(url, c.sha256);
    ASSERT_TRUE(err) << c.name;
    // rfind(want, 0) == 0 is a starts-with test.
    if (c.wantIsPrefix)
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.name << ": " << err.message();
    else
      EXPECT_EQ(err.message(), c.want) << c.name;
    // Even the mid-body cut and the digest mismatch must remove their partial file.
    EXPECT_TRUE(filesInTmp().empty()) << c.name;
    EXPECT_EQ(!stub_->Requests().empty(), c.requested) << c.name;
    // Anything opened by the failed call would have started before this.
    ASSERT_FALSE(openFile("sentinel"));
    // The log must hold only the sentinel line. openFile made the relative name absolute against
    // the current directory.
    EXPECT_EQ(opened("sentinel"), (fs::current_path() / "sentinel").string() + "\n") << c.name;
  }
}

// TMPDIR names a directory that does not exist, so creating the temp file fails before any write.
// The next SetUp restores TMPDIR.
TEST_F(UpdateDownloadTest, UnwritableTemporaryDirectoryIsACreateError) {
  stub_->SetRoutes(json::Value{{"/a.dmg", {{"body", "image"}}}}.dump());
  setenv("TMPDIR", (tmp_ / "does-not-exist").c_str(), 1);
  Error err = DownloadAndOpen(stub_->URL("/a.dmg"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("create temp file: ", 0), 0u) << err.message();
}

// Four threads download the same route at once. Each must get its own full-size file and its own
// open call, so exactly four distinct files must exist. Each thread writes only its own errs
// element.
TEST_F(UpdateDownloadTest, ConcurrentDownloadsGetTheirOwnFiles) {
  stub_->SetRoutes(json::Value{{"/a.dmg", {{"size", 500000}}}}.dump());
  Error errs[4];
  std::vector<std::thread> threads;
  for (auto& e : errs) threads.emplace_back([&e] { e = DownloadAndOpen(stub_->URL("/a.dmg")); });
  for (auto& t : threads) t.join();
  for (auto& e : errs) EXPECT_FALSE(e) << e.message();
  auto files = filesInTmp();
  ASSERT_EQ(files.size(), 4u);
  for (const auto& f : files) {
    EXPECT_EQ(fs::file_size(f), 500000u) << f;
    EXPECT_NE(opened(f.string()).find(f.string()), std::string::npos) << f;
  }
}

// A relative path containing a space reaches the handler made absolute against the current
// directory.
TEST_F(UpdateDownloadTest, OpenFileHandsOverAnAbsolutePath) {
  fs::path cwd = fs::current_path();
  ASSERT_FALSE(openFile("some dir/image.dmg"));
  EXPECT_EQ(opened("image.dmg"), (cwd / "some dir/image.dmg").string() + "\n");
}

// With PATH pointing at a directory that holds no xdg-open, the handler cannot start and openFile
// must return an error.
TEST_F(UpdateDownloadTest, OpenFileReportsAHandlerThatCannotStart) {
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  setenv("PATH", tmp_.c_str(), 1);  // no xdg-open there
  Error err = openFile("/tmp/x.dmg");
  // PATH is restored before the check so later tests still find the fake handler.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace polanvik::update
