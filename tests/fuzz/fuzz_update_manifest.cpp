// The update manifest as the cloud service sends it, and the version
// comparison that decides whether an update is offered. A manifest that
// parses must come out of the page's reply unchanged; the comparison must be
// a strict order.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/update.h"
#include "util/json.h"

using namespace polanvik;
using namespace polanvik::update;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void compareVersions(const std::string& body) {
  // Up to three versions, separated by line feeds.
  std::string v[3];
  size_t at = 0;
  for (auto& s : v) {
    size_t nl = body.find('\n', at);
    s = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? body.size() : nl + 1;
  }
  check(!isNewerVersion(v[0], v[0]));
  check(!(isNewerVersion(v[0], v[1]) && isNewerVersion(v[1], v[0])));
  if (isNewerVersion(v[0], v[1]) && isNewerVersion(v[1], v[2])) check(isNewerVersion(v[0], v[2]));
  VersionNumber n = parseVersion(v[0]);
  check(parseVersion(std::to_string(n.Major) + "." + std::to_string(n.Minor) + "." +
                     std::to_string(n.Patch)) == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  compareVersions(body);

  auto m = ParseManifest(body);
  if (!m) return 0;
  CheckResult r;
  r.LatestVersion = m->Version;
  r.CurrentVersion = "1.1.2";
  r.ReleaseDate = m->ReleaseDate;
  r.ReleaseNotes = m->ReleaseNotes;
  r.DownloadURL = m->MacOS.URL;
  r.UpdateAvailable = isNewerVersion(r.LatestVersion, r.CurrentVersion) && !r.DownloadURL.empty();
  auto page = json::Parse(EncodeCheckResult(r));
  check(static_cast<bool>(page));
  check((*page)["latest_version"] == r.LatestVersion);
  check((*page)["release_notes"] == r.ReleaseNotes);
  check((*page)["download_url"] == r.DownloadURL);
  check((*page)["update_available"] == r.UpdateAvailable);
  return 0;
}
