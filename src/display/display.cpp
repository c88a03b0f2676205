#include "display/display.h"

#include <openssl/evp.h>

#include <cstddef>

#include "util/json.h"
#include "util/markup.h"

namespace polanvik::embedded {
extern const unsigned char indexHTML[];
extern const std::size_t indexHTMLSize;
extern const unsigned char logoPNG[];
extern const std::size_t logoPNGSize;
extern const unsigned char miniLogoJPG[];
extern const std::size_t miniLogoJPGSize;
extern const unsigned char remoteHTML[];
extern const std::size_t remoteHTMLSize;
extern const unsigned char awakeMP4[];
extern const std::size_t awakeMP4Size;
}  // namespace polanvik::embedded

namespace polanvik::display {
namespace {

// The script's API base sits in a JS string literal; the website link in an href.
constexpr std::string_view kAPIBasePlaceholder = "\"__POLANVIK_API_BASE__\"";
constexpr std::string_view kWebsitePlaceholder = "__POLANVIK_WEBSITE__";

std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// A JS string literal that cannot end the script element early (the writer
// escapes <, > and &).
std::string jsString(const std::string& s) {
  auto out = json::Marshal(json::Value(s));
  return out ? *out : "\"\"";
}

// "'sha256-<base64>'" of the text between the first `open` tag and its close.
std::string inlineHash(std::string_view doc, std::string_view open, std::string_view close) {
  auto start = doc.find(open);
  auto end = start == std::string_view::npos ? start : doc.find(close, start);
  if (end == std::string_view::npos) return "'none'";
  auto body = doc.substr(start + open.size(), end - start - open.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr)) return "'none'";
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

}  // namespace

std::string_view RemoteHTML() { return bytes(embedded::remoteHTML, embedded::remoteHTMLSize); }
std::string_view AwakeVideo() { return bytes(embedded::awakeMP4, embedded::awakeMP4Size); }

std::string GenerateRemoteURL(const std::string& lanIP, int port, const std::string& code) {
  return "http://" + lanIP + ":" + std::to_string(port) + "/remote#" + code;
}

std::string RemotePolicy(const std::string& host) {
  static const std::string script = inlineHash(RemoteHTML(), "<script>", "</script>");
  static const std::string style = inlineHash(RemoteHTML(), "<style>", "</style>");
  // CSP host sources have no form for an IPv6 literal; 'self' covers ws: to
  // the same host and port as well.
  const bool literal6 = !host.empty() && host.front() == '[';
  const std::string socket = literal6 ? "'self'" : "ws://" + host;
  const std::string video = literal6 ? "'self'" : "http://" + host + std::string(kAwakeVideoPath);
  // Slide pictures: shown by URL, or fetched and shown from a blob.
  const std::string pictures = literal6 ? "'self'" : "http://" + host + "/api/stage/";
  return "default-src 'none'; script-src " + script + "; style-src " + style +
         "; img-src data: blob: " + pictures + "; media-src " + video + "; connect-src " + socket +
         (literal6 ? "" : " " + pictures) +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string_view IndexHTML() { return bytes(embedded::indexHTML, embedded::indexHTMLSize); }
std::string_view LogoPNG() { return bytes(embedded::logoPNG, embedded::logoPNGSize); }
std::string_view MiniLogoJPG() { return bytes(embedded::miniLogoJPG, embedded::miniLogoJPGSize); }

std::string RenderPage(const config::CloudEndpoints& cloud) {
  std::string page(IndexHTML());
  replaceAll(page, kAPIBasePlaceholder, jsString(cloud.apiBase));
  replaceAll(page, kWebsitePlaceholder, EscapeMarkup(cloud.website));
  return page;
}

const std::string& Page() {
  static const std::string page = RenderPage(config::Cloud());
  return page;
}

std::string GenerateQRURL(const std::string& lanIP, int port, const std::string& code) {
  return "ws://" + lanIP + ":" + std::to_string(port) + "/ws?code=" + code;
}

}  // namespace polanvik::display
