/*
 * Checks for a newer release. CheckURL fetches the manifest through detail::Get with a
 * ManifestReceiver that buffers the whole 200 body, and ParseManifest turns the JSON into a
 * Manifest. The macOS asset and a version comparison then fill a CheckResult. Versions are
 * compared as three numeric parts built by parseVersion and versionPart. EncodeCheckResult renders
 * a result as one JSON line ending in a newline.
 */
#include <charconv>
#include <string_view>

#include "config/cloud.h"
#include "update/http_get.h"
#include "update/update.h"
#include "util/json.h"

namespace polanvik::update {
namespace {

class ManifestReceiver : public detail::Receiver {
 public:
  // Returning false on any other status stops the transfer, so no error page is buffered, while
  // CheckURL still sees the status.
  bool Headers(long status) override { return status == 200; }
  bool Body(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  std::string body;
};

// A null value leaves the field as it was, like a missing key.
Error readString(const json::Value& obj, std::string_view key, std::string& field) {
  const json::Value* v = json::FindKey(obj, key);
  if (!v || v->is_null()) return {};
  // A key present with another JSON type fails the whole manifest, and the error names the key and
  // the type found.
  if (!v->is_string()) return Error::Format("\"{}\" holds {}, not a string", key, v->type_name());
  field = v->get<std::string>();
  return {};
}

Error readAsset(const json::Value& obj, std::string_view key, PlatformAsset& asset) {
  const json::Value* v = json::FindKey(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Error::Format("\"{}\" holds {}, not an object", key, v->type_name());
  // Errors inside an asset are wrapped with the asset's key, so a bad "url" under "macos" names
  // both.
  if (auto err = readString(*v, "url", asset.URL)) return Error::Wrap(std::string(key), err);
  if (auto err = readString(*v, "sha256", asset.SHA256)) return Error::Wrap(std::string(key), err);
  return {};
}

// One part of a version: the whole text as a signed decimal, else 0.
int64_t versionPart(std::string_view s) {
  // "+7" drops its sign and becomes 7, since from_chars takes no leading plus; "+-7" keeps it and
  // falls to 0.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Any trailing text makes the whole part 0, so "3-beta" gives 0, not 3.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

Result<Manifest> ParseManifest(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  const json::Value& doc = *parsed;
  Manifest m;
  // A JSON null manifest yields all-empty fields, which CheckURL reads as no update.
  if (doc.is_null()) return m;
  if (!doc.is_object()) return Error::Format("manifest is {}, not an object", doc.type_name());
  for (auto [key, field] :
       {std::pair{"version", &m.Version}, std::pair{"release_date", &m.ReleaseDate},
        std::pair{"release_notes", &m.ReleaseNotes}}) {
    if (auto err = readString(doc, key, *field)) return err;
  }
  if (auto err = readAsset(doc, "macos", m.MacOS)) return err;
  if (auto err = readAsset(doc, "windows", m.Windows)) return err;
  return m;
}

Result<CheckResult> CheckURL(const std::string& manifestURL, const std::string& currentVersion,
                             std::chrono::milliseconds timeout) {
  ManifestReceiver receiver;
  auto got = detail::Get(manifestURL, detail::GetOptions{timeout, false}, receiver);
  // Status 0 means no complete final header block arrived, so the failure lies in the fetch
  // itself.
  if (got.status == 0) return Error::Wrap("fetch manifest", got.error);
  if (got.status != 200) return Error::Format("manifest status: {}", got.status);
  if (got.error) return Error::Wrap("read manifest", got.error);

  auto manifest = ParseManifest(receiver.body);
  if (!manifest) return Error::Wrap("parse manifest", manifest.error());
  CheckResult r;
  r.LatestVersion = manifest->Version;
  r.CurrentVersion = currentVersion;
  r.ReleaseDate = manifest->ReleaseDate;
  r.ReleaseNotes = manifest->ReleaseNotes;
  r.DownloadURL = manifest->MacOS.URL;
  r.DownloadSHA256 = manifest->MacOS.SHA256;
  // An empty download URL never counts as an update, even when the version is higher.
  r.UpdateAvailable = isNewerVersion(r.LatestVersion, r.CurrentVersion) && !r.DownloadURL.empty();
  return r;
}

Result<CheckResult> Check(const std::string& currentVersion) {
  return CheckURL(config::Cloud().manifestURL, currentVersion);
}

std::string EncodeCheckResult(const CheckResult& r) {
  json::Value v = json::Value::object();
  v["update_available"] = r.UpdateAvailable;
  v["latest_version"] = r.LatestVersion;
  v["current_version"] = r.CurrentVersion;
  v["release_date"] = r.ReleaseDate;
  v["release_notes"] = r.ReleaseNotes;
  v["download_url"] = r.DownloadURL;
  // Booleans and strings always encode.
  return json::Marshal(v).value() + "\n";
}

VersionNumber parseVersion(const std::string& version) {
  int64_t parts[3] = {0, 0, 0};
  std::string_view rest = version;
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    parts[i] = versionPart(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return VersionNumber{parts[0], parts[1], parts[2]};
}

bool isNewerVersion(const std::string& latest, const std::string& current) {
  return parseVersion(latest) > parseVersion(current);
}

}  // namespace polanvik::update
