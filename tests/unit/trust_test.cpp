// The relay link and the update check trust the same roots: for every set of
// roots, both reach the TLS relay stand-in (certificate from the test CA) or
// both refuse it.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "cloudrelay/client.h"
#include "platform/trust.h"
#include "relay_harness.h"
#include "update/http_get.h"

namespace polanvik {
namespace {

using namespace std::chrono_literals;
using platform::TrustRoots;
using relaytest::Is;
using relaytest::Json;
using relaytest::RelayProcess;

// A missing file gives an empty string, as the failed stream copies nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the DER of the first certificate in the PEM text, or empty if none parses; the BIO only
// borrows pem's bytes, and der, allocated by i2d_X509, is released with OPENSSL_free.
std::string derOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  // A failed encoding returns a negative length, which becomes an empty string.
  std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// An empty value unsets the variable, so a case can say "absent" rather than "empty".
void setOrUnset(const char* name, const std::string& value) {
  if (value.empty())
    unsetenv(name);
  else
    setenv(name, value.c_str(), 1);
}

TEST(PemFromDer, EncodesLikeOpenSSL) {
  struct Case {
    std::string der, base64;
  };
  // RFC 4648's vectors: every length of the last group.
  const std::vector<Case> cases = {{"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
                                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                                   {std::string("\0\xff", 2), "AP8="}};
  // Lengths 1 to 6 cover every remainder mod 3, hence both padding forms; the NUL and 0xff bytes
  // show the input is not read as a C string.
  for (const auto& c : cases)
    EXPECT_EQ(platform::PemFromDer({c.der}),
              "-----BEGIN CERTIFICATE-----\n" + c.base64 + "\n-----END CERTIFICATE-----\n");
  // No certificates give no text at all, not an empty block.
  EXPECT_EQ(platform::PemFromDer({}), "");

  // Real certificates, several in one text, line for line as OpenSSL wrote them.
  std::string dir = relaytest::MakeTestCA();
  std::string ca = readFile(dir + "/ca.pem"), rogue = readFile(dir + "/rogueca.pem");
  // Two real certificates must come back byte for byte as the files, in the order given, which
  // pins the line width and the trailing newlines.
  EXPECT_EQ(platform::PemFromDer({derOf(ca), derOf(rogue)}), ca + rogue);
  std::filesystem::remove_all(dir);
}

class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One CA directory per suite, shared by every test; each test's relay process is started from
    // it.
    certDir_ = relaytest::MakeTestCA();
    // A hashed directory holding only the test CA, as c_rehash leaves it.
    hashedDir_ = certDir_ + "/hashed";
    std::filesystem::create_directory(hashedDir_);
    std::filesystem::copy_file(certDir_ + "/ca.pem", hashedDir_ + "/ca.pem");
    // rehash adds the subject-hash links that OpenSSL's directory lookup needs; without them the
    // hashed-directory cases would fail for a reason unrelated to trust.
    if (!relaytest::RunToEnd({"openssl", "rehash", hashedDir_}))
      throw std::runtime_error("openssl rehash failed");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certDir_); }

  void SetUp() override {
    relay_ = std::make_unique<RelayProcess>(certDir_);
    // Two threads run the io context; work_, built with the fixture, keeps run from returning
    // while no handler is pending.
    for (int i = 0; i < 2; ++i) ioThreads_.emplace_back([this] { rt_.io.run(); });
  }
  void TearDown() override {
    // Dropping the guard, then stopping and joining the io threads and the blocking pool, lets
    // nothing run after the fixture is gone.
    work_.reset();
    rt_.io.stop();
    for (auto& t : ioThreads_) t.join();
    rt_.blocking.join();
  }

  // Whether the relay client completes a connection with these roots.
  bool relayTrusts(const std::optional<TrustRoots>& roots) {
    // Events are searched only from here on, so an earlier case's events cannot answer for this
    // one.
    size_t from = relay_->EventCount();
    cloudrelay::Options options{relay_->endpoint(), 50ms, 2s};
    options.trust = roots;
    auto client = cloudrelay::NewClient(rt_, "042917", options);
    client->Connect();
    auto outcome = relay_->WaitEvent(
        [](const Json& e) {
          return (Is(e, "event", "open") && Is(e, "role", "desktop")) || Is(e, "event", "tls_error");
        },
        10s, from);
    // A failed handshake of the case before can be reported after `from`:
    // the client's own view decides, given time to finish its dial.
    bool connected = false;
    // Polls up to 300 × 10 ms = 3 s for the client's own connected flag.
    for (int i = 0; i < 300 && !(connected = client->IsConnected()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    client->Close();
    std::weak_ptr<cloudrelay::Client> w = client;
    client.reset();
    // Waits up to 5 s for the last reference to go after Close; a client left alive fails here
    // instead of touching the next case.
    for (int i = 0; i < 500 && !w.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(w.expired()) << "the relay client did not stop";
    EXPECT_TRUE(outcome) << "neither a connection nor a TLS failure";
    return connected;
  }

  // Whether the update check's HTTP client completes a request with these
  // roots (the stand-in answers a plain GET with 404).
  bool updateTrusts(const std::optional<TrustRoots>& roots) {
    struct Ignore : update::detail::Receiver {
      bool Headers(long) override { return true; }
      bool Body(std::string_view) override { return true; }
    } ignore;
    update::detail::GetOptions options{5000ms, true};
    options.trust = roots;
    auto got = update::detail::Get(
        "https://127.0.0.1:" + std::to_string(relay_->port()) + "/", options, ignore);
    // Any error counts as refusal, not only a certificate one.
    if (got.error) return false;
    EXPECT_EQ(got.status, 404);
    return true;
  }

  // static inline lets the suite's directories be defined in the class.
  static inline std::string certDir_, hashedDir_;
  Runtime rt_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      rt_.io.get_executor()};
  std::vector<std::thread> ioThreads_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(TrustTest, RelayAndUpdateCheckAgree) {
  struct Case {
    const char* name;
    std::string envFile, envDir;  // SSL_CERT_FILE and SSL_CERT_DIR; empty: unset
    // The roots handed in; none: the program's own (TrustedRoots, from the environment).
    std::function<std::optional<TrustRoots>()> roots;
    bool trusted;
  };
  const std::string ca = certDir_ + "/ca.pem";
  // given returns fixed roots; program returns none, so each client falls back on the roots from
  // the environment.
  auto given = [](TrustRoots r) { return [r] { return std::optional<TrustRoots>(r); }; };
  auto program = [] { return std::optional<TrustRoots>(); };
  // The rogue CA ahead of the test CA shows every certificate in the text is loaded, not only the
  // first; the library defaults refuse because the test CA is not among the system's roots.
  const std::vector<Case> cases = {
      {"the test CA in memory", "", "", given({.caPEM = readFile(ca)}), true},
      {"the test CA after another in memory", "", "",
       given({.caPEM = readFile(certDir_ + "/rogueca.pem") + readFile(ca)}), true},
      {"the test CA as a file", "", "", given({.caFile = ca}), true},
      {"the test CA in a hashed directory", "", "", given({.caDir = hashedDir_}), true},
      {"another CA in memory", "", "", given({.caPEM = readFile(certDir_ + "/rogueca.pem")}),
       false},
      {"a file that is missing", "", "", given({.caFile = certDir_ + "/missing.pem"}), false},
      {"no roots at all", "", "", given({}), false},
      {"the libraries' defaults: the system's roots", "", "", given({.libraryDefaults = true}),
       false},
      {"the program's, SSL_CERT_FILE naming the test CA", ca, "", program, true},
      {"the program's, SSL_CERT_DIR naming the hashed directory", "", hashedDir_, program, true},
      {"the program's, neither set", "", "", program, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are set before each call, and roots() is called anew for each client.
    setOrUnset("SSL_CERT_FILE", c.envFile);
    setOrUnset("SSL_CERT_DIR", c.envDir);
    EXPECT_EQ(relayTrusts(c.roots()), c.trusted);
    EXPECT_EQ(updateTrusts(c.roots()), c.trusted);
  }
  // Cleared so later tests do not inherit the last case's variables.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(TrustedRoots, FromTheEnvironmentAndTheLibrariesHere) {
  setenv("SSL_CERT_FILE", "/x/roots.pem", 1);
  setenv("SSL_CERT_DIR", "/x/certs", 1);
  // Set variables are copied through as paths, unchecked, and no PEM is read.
  TrustRoots r = platform::TrustedRoots();
  EXPECT_EQ(r.caFile, "/x/roots.pem");
  EXPECT_EQ(r.caDir, "/x/certs");
  EXPECT_EQ(r.caPEM, "");
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  r = platform::TrustedRoots();
  EXPECT_EQ(r.caFile, "");
  EXPECT_EQ(r.caDir, "");
#if defined(__APPLE__)
  EXPECT_FALSE(r.libraryDefaults);
  EXPECT_NE(r.caPEM, "");
#else
  EXPECT_TRUE(r.libraryDefaults);
  EXPECT_EQ(r.caPEM, "");
#endif
}

}  // namespace
}  // namespace polanvik
