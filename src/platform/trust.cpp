#include "platform/trust.h"

#include <cstdlib>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#endif

namespace polanvik::platform {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

#if defined(__APPLE__)
// The system's anchor certificates, the roots that Apple's own TLS trusts.
// Read once: the set changes only with a system update.
std::string keychainAnchorsPEM() {
  static const std::string pem = [] {
    CFArrayRef anchors = nullptr;
    if (SecTrustCopyAnchorCertificates(&anchors) != errSecSuccess || anchors == nullptr)
      return std::string();
    std::vector<std::string> ders;
    for (CFIndex i = 0, n = CFArrayGetCount(anchors); i < n; ++i) {
      auto cert =
          static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(anchors, i)));
      CFDataRef der = SecCertificateCopyData(cert);
      if (der == nullptr) continue;
      ders.emplace_back(reinterpret_cast<const char*>(CFDataGetBytePtr(der)),
                        static_cast<size_t>(CFDataGetLength(der)));
      CFRelease(der);
    }
    CFRelease(anchors);
    return PemFromDer(ders);
  }();
  return pem;
}
#endif

}  // namespace

TrustRoots TrustedRoots() {
  TrustRoots roots;
  roots.caFile = envOrEmpty("SSL_CERT_FILE");
  roots.caDir = envOrEmpty("SSL_CERT_DIR");
#if defined(__APPLE__)
  // OpenSSL's defaults there are Homebrew's, or nothing, and libcurl's are the
  // system's: both get the system's roots instead, unless told otherwise.
  if (roots.caFile.empty() && roots.caDir.empty()) {
    roots.caPEM = keychainAnchorsPEM();
    if (roots.caPEM.empty()) roots.caFile = "/etc/ssl/cert.pem";
  }
#else
  roots.libraryDefaults = true;
#endif
  return roots;
}

std::string PemFromDer(const std::vector<std::string>& ders) {
  std::string pem;
  for (const auto& der : ders) {
    const std::string text = base64(der);
    pem += "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < text.size(); at += 64) pem += text.substr(at, 64) + '\n';
    pem += "-----END CERTIFICATE-----\n";
  }
  return pem;
}

}  // namespace polanvik::platform
