/*
 * Downloads an update image over HTTPS and hands it to the system's default opener.
 * DownloadAndOpen drives detail::Get with a FileReceiver. Once the final 200 headers arrive, the
 * receiver creates an exclusive owner-only temporary file and writes each body chunk to it. When a
 * digest is expected, it also feeds those chunks to SHA-256. The receiver unlinks its file on
 * destruction unless Keep() was called, so every early return removes the partial download; the
 * file is kept and opened only after the digest matches and, on macOS, the quarantine attribute is
 * set.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "platform/open.h"
#include "update/http_get.h"
#include "update/update.h"

#ifdef __APPLE__
#include <sys/xattr.h>

#include <ctime>
#endif

namespace polanvik::update {
namespace {

namespace fs = std::filesystem;

Error errnoError(const std::string& context, int code) {
  return Error(context + ": " + std::error_code(code, std::generic_category()).message());
}

fs::path tempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return dir && *dir ? fs::path(dir) : fs::path("/tmp");
}

// A new file that no one else had: exclusive create, owner-only mode, random name.
struct TempFile {
  int fd = -1;
  std::string path;
};

Result<TempFile> createTempFile() {
  // Seeded once per thread; the names need only make clashes rare, since O_EXCL refuses any
  // existing file.
  thread_local std::mt19937 rng{std::random_device{}()};
  fs::path dir = tempDir();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = (dir / ("polanvik-update-" + std::to_string(rng()) + ".dmg")).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path};
    // Only a name clash is retried; any other failure, such as a missing directory, ends the
    // search at once.
    if (errno != EEXIST) return errnoError("open " + path, errno);
  }
  return Error("open " + (dir / "polanvik-update-*.dmg").string() + ": no unused name found");
}

bool isHexDigest(const std::string& s) {
  // 64 hex characters are the 32 bytes of a SHA-256 digest. Either letter case passes, matching
  // the case-insensitive compare in DownloadAndOpen.
  if (s.size() != 64) return false;
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return true;
}

// Streams the final 200 answer into a new temporary file, hashing as it goes
// when a digest is to be checked. Owns the file until Keep().
class FileReceiver : public detail::Receiver {
 public:
  explicit FileReceiver(bool hash) : hash_(hash) {}
  ~FileReceiver() override {
    closeFile();
    if (!file_.path.empty()) ::unlink(file_.path.c_str());
  }

  bool Headers(long status) override {
    if (status != 200) return false;
    auto f = createTempFile();
    if (!f) {
      createError = f.error();
      return false;
    }
    file_ = *f;
    if (hash_) {
      md_.reset(EVP_MD_CTX_new());
      // The file already exists here; the destructor removes it after the transfer is stopped.
      if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
        writeError = Error("sha256: cannot start digest");
        return false;
      }
    }
    return true;
  }

  bool Body(std::string_view chunk) override {
    // The digest is updated before writing, so each chunk is hashed once even when the loop below
    // writes it in several pieces.
    if (md_) EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    while (!chunk.empty()) {
      ssize_t n = ::write(file_.fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeError = errnoError("write " + file_.path, errno);
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool created() const { return !file_.path.empty(); }
  const std::string& path() const { return file_.path; }

  Error Close() {
    int fd = file_.fd;
    // The descriptor is cleared before close, so the destructor never closes it a second time,
    // even when close fails.
    file_.fd = -1;
    if (::close(fd) != 0) return errnoError("close " + file_.path, errno);
    return {};
  }

  std::string HexDigest() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // DownloadAndOpen calls this once, after Close, and only when a digest was requested.
    if (!md_ || EVP_DigestFinal_ex(md_.get(), sum, &len) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += hex[sum[i] >> 4];
      out += hex[sum[i] & 0xF];
    }
    return out;
  }

  // The file outlives the download from here on.
  void Keep() { file_.path.clear(); }

  Error createError;
  Error writeError;

 private:
  void closeFile() {
    if (file_.fd >= 0) ::close(file_.fd);
    file_.fd = -1;
  }

  bool hash_;
  TempFile file_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_{nullptr, EVP_MD_CTX_free};
};

#ifdef __APPLE__
// Marked like a browser download, so Gatekeeper checks the image's signature
// before anything in it runs.
Error quarantine(const std::string& path) {
  std::string value =
      fmt::format("0081;{:08x};polanvik;", static_cast<unsigned long>(std::time(nullptr)));
  if (setxattr(path.c_str(), "com.apple.quarantine", value.data(), value.size(), 0, 0) != 0)
    return errnoError("quarantine " + path, errno);
  return {};
}
#endif

}  // namespace

Error DownloadAndOpen(const std::string& url, const std::string& expectedSHA256) {
  // The image is opened and may be run: never fetch it in the clear.
  if (url.size() < 8 || strncasecmp(url.c_str(), "https://", 8) != 0)
    return Error::Format("download: refusing \"{}\": not an https address", url);
  if (!expectedSHA256.empty() && !isHexDigest(expectedSHA256))
    return Error::Format("download: sha256 \"{}\" is not a hex SHA-256 digest", expectedSHA256);

  FileReceiver file(!expectedSHA256.empty());
  auto got = detail::Get(url, detail::GetOptions{std::chrono::milliseconds(0), true}, file);
  // This is checked first because a failed create stops the transfer after a status of 200 was
  // already recorded, so the status checks below would miss its cause.
  if (file.createError) return Error::Wrap("create temp file", file.createError);
  if (got.status == 0) return Error::Wrap("download", got.error);
  if (got.status != 200) return Error::Format("download status: {}", got.status);
  // writeError comes before got.error because stopping the transfer also sets got.error, with a
  // less specific libcurl message.
  if (file.writeError) return Error::Wrap("write temp file", file.writeError);
  if (got.error) return Error::Wrap("write temp file", got.error);
  if (auto err = file.Close()) return Error::Wrap("write temp file", err);

  if (!expectedSHA256.empty()) {
    std::string actual = file.HexDigest();
    if (strcasecmp(actual.c_str(), expectedSHA256.c_str()) != 0)
      return Error::Format("verify download: sha256 {} does not match the expected {}", actual,
                           expectedSHA256);
  }
#ifdef __APPLE__
  if (auto err = quarantine(file.path())) return err;
#endif
  // The path is copied before Keep(), which clears the stored one.
  std::string path = file.path();
  file.Keep();
  return openFile(path);
}

Error openFile(const std::string& path) {
  std::error_code ec;
  // A relative path is resolved against the current directory before being handed to the platform
  // opener.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return Error(path + ": " + ec.message());
  return platform::OpenWithDefaultHandler(absolute.string());
}

}  // namespace polanvik::update
