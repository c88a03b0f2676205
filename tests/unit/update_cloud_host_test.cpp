#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/cloud/cloud_stub.h"
#include "update/update.h"

// A binary of its own: the cloud host is read once per process, and this test
// must be the first to read it.
namespace polanvik::update {
namespace {

TEST(UpdateCloudHost, AsksTheHostNamedInTheEnvironment) {
  testing::CloudStub stub(POLANVIK_SOURCE_DIR);
  stub.SetRoutes(
      R"({"/downloads/version.json":{"body":"{\"version\":\"9.0.0\",\"macos\":{\"url\":\"https://x/a.dmg\"}}"}})");
  setenv("POLANVIK_CLOUD_HOST", stub.Host().c_str(), 1);
  setenv("SSL_CERT_FILE", stub.CAFile().c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  auto got = Check("1.1.2");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->UpdateAvailable);
  EXPECT_EQ(got->LatestVersion, "9.0.0");
  EXPECT_EQ(stub.Requests(), "GET /downloads/version.json\n");
}

}  // namespace
}  // namespace polanvik::update
