// Installer download throughput from the loopback HTTPS stand-in, against
// `curl -o` of the same file as the floor, and the peak resident memory of
// this process before and after (it must not grow with the file).
//
//   update_download_bench [megabytes]   (default 200)
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/cloud/cloud_stub.h"
#include "update/update.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ru_maxrss is the peak resident size in KiB on Linux. Being a peak, it never decreases, so
// reading it after the small download and then the big one shows whether the big one raised it.
long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times one DownloadAndOpen of path from the stub, including whatever it does after the transfer;
// any error ends the benchmark.
double download(polanvik::testing::CloudStub& stub, const std::string& path) {
  auto start = Clock::now();
  polanvik::Error err = polanvik::update::DownloadAndOpen(stub.URL(path));
  double took = seconds(Clock::now() - start);
  if (err) {
    std::fprintf(stderr, "download failed: %s\n", err.message().c_str());
    std::exit(1);
  }
  return took;
}

double curlDownload(polanvik::testing::CloudStub& stub, const std::string& path,
                    const fs::path& out) {
  // The paths and URL are single-quoted for the shell. curl trusts the stub's CA, and --fail turns
  // an HTTP error into a nonzero exit.
  std::string cmd = "curl -sS --fail --cacert '" + stub.CAFile() + "' -o '" + out.string() + "' '" +
                    stub.URL(path) + "'";
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double took = seconds(Clock::now() - start);
  if (rc != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 200;
  const long size = mb * 1024 * 1024;
  polanvik::testing::CloudStub stub(POLANVIK_SOURCE_DIR);
  // The small route is a tenth of the big one, e.g. 20 MiB of the default 200 MiB.
  stub.SetRoutes("{\"/small.dmg\":{\"size\":" + std::to_string(size / 10) +
                 "},\"/big.dmg\":{\"size\":" + std::to_string(size) + "}}");

  // Downloads land in the stand-in's directory; the opener does nothing.
  fs::path dir = stub.Dir();
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  // The opener directory goes first on PATH, so a lookup of xdg-open finds the do-nothing script.
  setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);
  // SSL_CERT_FILE points TLS verification at the stub's CA, and NO_PROXY keeps loopback requests
  // away from any configured proxy.
  setenv("SSL_CERT_FILE", stub.CAFile().c_str(), 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  download(stub, "/small.dmg");
  long rssSmall = peakRssKiB();
  double ours = download(stub, "/big.dmg");
  long rssBig = peakRssKiB();
  // The files from DownloadAndOpen are removed before curl runs, so the directory does not keep
  // both copies.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("polanvik-update-")) fs::remove(e.path());
  double floor = curlDownload(stub, "/big.dmg", dir / "curl.dmg");
  fs::remove(dir / "curl.dmg");

  const double mib = static_cast<double>(size) / (1024 * 1024);
  std::printf(
      "download %ld MiB: DownloadAndOpen %.2f s (%.0f MiB/s), curl -o %.2f s (%.0f MiB/s)\n", mb,
      ours, mib / ours, floor, mib / floor);
  std::printf("peak RSS: %ld KiB after a %ld MiB download, %ld KiB after %ld MiB\n", rssSmall,
              mb / 10, rssBig, mb);
  std::printf("FIGURE download_mibs %.1f\nFIGURE curl_mibs %.1f\n", mib / ours, mib / floor);
  std::printf("FIGURE download_rss_small_kib %ld\nFIGURE download_rss_big_kib %ld\n", rssSmall,
              rssBig);
  return 0;
}
