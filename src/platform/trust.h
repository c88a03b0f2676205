#pragma once

// The certificate authorities that the program's TLS clients trust. The relay
// link (OpenSSL) and the update check (libcurl) both take their roots from
// here, so the two never disagree about a server.
#include <string>
#include <vector>

namespace polanvik::platform {

struct TrustRoots {
  std::string caFile{};  // a PEM bundle to load; empty: none
  std::string caDir{};   // a directory of hashed certificates (c_rehash) to load; empty: none
  // Roots held in memory, PEM; empty: none. Set alone: libcurl's in-memory
  // roots replace its file.
  std::string caPEM{};
  // The TLS library's own default locations on top: OpenSSL's default paths
  // (which read SSL_CERT_FILE and SSL_CERT_DIR themselves) and the bundle
  // libcurl was built with. Off: only the roots above are trusted.
  bool libraryDefaults = false;
};

// SSL_CERT_FILE and SSL_CERT_DIR when set. Beyond them, on macOS the system's
// roots (the keychain's anchors, else /etc/ssl/cert.pem) unless one of the two
// is set; elsewhere the TLS libraries' defaults, as before.
TrustRoots TrustedRoots();

// DER certificates as one PEM text, 64 characters a line as OpenSSL writes it.
std::string PemFromDer(const std::vector<std::string>& ders);

}  // namespace polanvik::platform
