#pragma once

// Software update: asks the cloud service for the version manifest and, on the
// user's request, downloads the macOS installer image and opens it. No state;
// every call blocks, so callers run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace polanvik::update {

// Overall limit of one manifest request: connecting, redirects and body.
inline constexpr std::chrono::milliseconds kCheckTimeout{10000};

struct PlatformAsset {
  std::string URL;
  std::string SHA256;  // optional hex digest of the installer; empty when the manifest has none
};

struct Manifest {
  std::string Version;
  std::string ReleaseDate;
  std::string ReleaseNotes;
  PlatformAsset MacOS;
  PlatformAsset Windows;
};

struct CheckResult {
  bool UpdateAvailable = false;
  std::string LatestVersion;
  std::string CurrentVersion;
  std::string ReleaseDate;
  std::string ReleaseNotes;
  std::string DownloadURL;
  // Expected digest of the image at DownloadURL; hand it to DownloadAndOpen.
  // Not part of what the page is served.
  std::string DownloadSHA256;
};

// Checks the manifest at the cloud service's address against the running version.
Result<CheckResult> Check(const std::string& currentVersion);
// The same against a given manifest address and limit.
Result<CheckResult> CheckURL(const std::string& manifestURL, const std::string& currentVersion,
                             std::chrono::milliseconds timeout = kCheckTimeout);

// Decodes a manifest body: keys matched ignoring case, unknown keys ignored, a
// key holding the wrong JSON type is an error.
Result<Manifest> ParseManifest(const std::string& body);

// The page's JSON for a result: every key, in fixed order, then a line feed.
std::string EncodeCheckResult(const CheckResult& result);

// Streams the installer at `url` (https only) into a new private file
// "polanvik-update-<digits>.dmg" in the temporary directory, checks it against
// `expectedSHA256` when one is given, and opens it. The file is kept on success
// and removed on any failure after it was made.
Error DownloadAndOpen(const std::string& url, const std::string& expectedSHA256 = "");

struct VersionNumber {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  auto operator<=>(const VersionNumber&) const = default;
};

// "1.2.3" -> {1,2,3}; a part that is not a whole decimal number counts as 0,
// missing parts are 0, parts after the third are ignored.
VersionNumber parseVersion(const std::string& version);
bool isNewerVersion(const std::string& latest, const std::string& current);

// Hands a file, by absolute path, to the system's default handler without
// waiting for it.
Error openFile(const std::string& path);

}  // namespace polanvik::update
