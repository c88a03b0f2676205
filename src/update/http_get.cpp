/*
 * Runs one HTTP GET with libcurl, following up to ten redirects, and passes only the final
 * response to a Receiver. onHeaderLine and onBody share a Transfer through libcurl's user data.
 * The header callback tracks each header block; at the block's blank line it decides whether this
 * is the final answer, records the status and calls Receiver::Headers. The body callback drops
 * redirect bodies and forwards the rest to Receiver::Body. A receiver returning false makes a
 * callback return 0, which libcurl treats as an abort, so Get reports an error while keeping the
 * recorded status.
 */
#include "update/http_get.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "polanvik/version.h"

namespace polanvik::update::detail {
namespace {

struct Transfer {
  CURL* curl;
  Receiver& receiver;
  bool locationSeen = false;  // in the header block being read
  bool finalHeaders = false;
  long status = 0;
};

bool hasPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// A header block that libcurl will follow elsewhere, or an interim 1xx, is not
// the answer; the receiver sees only the final one.
bool isFinal(long code, bool locationSeen) {
  // Example: 100 is interim and a 302 with Location is followed, while a 304 or a 301 without
  // Location is final.
  if (code < 200) return false;
  return !(code >= 300 && code < 400 && code != 304 && locationSeen);
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  if (hasPrefixIgnoringCase(line, "HTTP/")) {
    // Each status line starts a new block, so a Location from an earlier redirect does not carry
    // over.
    t.locationSeen = false;
  } else if (hasPrefixIgnoringCase(line, "location:")) {
    t.locationSeen = true;
  } else if ((line == "\r\n" || line == "\n") && !t.finalHeaders) {  // not trailers
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (isFinal(code, t.locationSeen)) {
      t.finalHeaders = true;
      t.status = code;
      if (!t.receiver.Headers(code)) return 0;
    }
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  size_t n = size * count;
  if (!t.finalHeaders) return n;  // the body of a redirect
  return t.receiver.Body(std::string_view(data, n)) ? n : 0;
}

void setProtocols(CURL* curl, bool httpsOnly) {
#if LIBCURL_VERSION_NUM >= 0x075500
  const char* allowed = httpsOnly ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
#else
  long allowed = httpsOnly ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, allowed);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, allowed);
#endif
}

// The same roots as the relay link. libcurl keeps its built-in bundle unless
// told otherwise, so without the library's defaults it is told "none" first.
void setTrustRoots(CURL* curl, const platform::TrustRoots& roots) {
  const bool keep = roots.libraryDefaults;
  // Without library defaults, an empty file or directory is set to null, which clears libcurl's
  // built-in bundle.
  if (!roots.caFile.empty() || !keep)
    curl_easy_setopt(curl, CURLOPT_CAINFO, roots.caFile.empty() ? nullptr : roots.caFile.c_str());
  if (!roots.caDir.empty() || !keep)
    curl_easy_setopt(curl, CURLOPT_CAPATH, roots.caDir.empty() ? nullptr : roots.caDir.c_str());
  if (roots.caPEM.empty()) return;
#if LIBCURL_VERSION_NUM >= 0x074d00
  curl_blob blob{const_cast<char*>(roots.caPEM.data()), roots.caPEM.size(), CURL_BLOB_COPY};
  // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM text.
  if (curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK) return;
#endif
  // A libcurl older than 7.77 (macOS 11's) cannot take roots from memory; the
  // system's bundle holds the same anchors.
  curl_easy_setopt(curl, CURLOPT_CAINFO, "/etc/ssl/cert.pem");
}

}  // namespace

GetOutcome Get(const std::string& url, const GetOptions& options, Receiver& receiver) {
  static std::once_flag globalInit;
  // libcurl's global setup runs once per process, even when first calls run concurrently.
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return GetOutcome{0, Error::Format("Get \"{}\": cannot start a transfer", url)};
  Transfer t{curl.get(), receiver};
  char errbuf[CURL_ERROR_SIZE] = "";
  static const std::string userAgent = std::string("polanvik/") + kVersion;

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // This lets timeouts work without signals, which matters when transfers run off the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Proxy CONNECT replies stay out of the header callback, so they never count as a header block.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A 30 s connect limit applies even when the whole transfer has none.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (options.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  setProtocols(c, options.httpsOnly);
  setTrustRoots(c, options.trust ? *options.trust : platform::TrustedRoots());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  GetOutcome out{t.status, Error()};
  if (rc != CURLE_OK) {
    // libcurl's detailed message is preferred; the generic code text is used when the buffer
    // stayed empty.
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    out.error = Error::Format("Get \"{}\": {}", url, text);
  } else if (t.status == 0) {
    out.error = Error::Format("Get \"{}\": no response", url);
  }
  return out;
}

}  // namespace polanvik::update::detail
