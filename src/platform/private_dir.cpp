/*
 * Creates mode-0700 temporary folders with mkdtemp, lists and removes folder contents, and reads
 * small regular files. One lister, entries, feeds both the removal and the two-level file listing.
 * It classifies each name with fstatat and AT_SYMLINK_NOFOLLOW, so a link is seen as a link and
 * never as its target.
 */
#include "platform/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace polanvik::platform {

namespace {

// The top folder is depth 0, so folders down to depth 4 are emptied; a folder met at depth 4 goes
// to unlink instead of being recursed into.
constexpr int kMaxDepth = 4;

std::string errText(int err) {
  std::string text = std::strerror(err);
  // Lowercases only the first letter, so "No such file or directory" reads well after a colon.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Entries of `dir` other than "." and "..", with their lstat kind.
struct Entry {
  std::string path;
  mode_t mode = 0;
};

std::vector<Entry> entries(const std::string& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string path = dir + "/" + name;
    // A name that vanished or cannot be stat'ed since readdir is skipped, not treated as a
    // failure.
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::move(path), st.st_mode});
  }
  ::closedir(d);
  return out;
}

void removeTree(const std::string& dir, int depth) {
  for (const Entry& e : entries(dir)) {
    if (S_ISDIR(e.mode) && depth < kMaxDepth) {
      removeTree(e.path, depth + 1);
    } else {
      ::unlink(e.path.c_str());
    }
  }
  ::rmdir(dir.c_str());
}

}  // namespace

Result<std::string> MakePrivateDirIn(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return Error::Format("mkdtemp: {}", errText(errno));
  // mkdtemp rewrote the XXXXXX in place, so the buffer now holds the created path.
  return pattern;
}

Result<std::string> MakePrivateDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return MakePrivateDirIn(base, prefix);
}

void RemoveTree(const std::string& dir) {
  if (!dir.empty()) removeTree(dir, 0);
}

std::vector<std::string> RegularFilesTwoLevels(const std::string& dir) {
  std::vector<std::string> files;
  for (const Entry& e : entries(dir)) {
    if (S_ISREG(e.mode)) {
      files.push_back(e.path);
    } else if (S_ISDIR(e.mode)) {
      for (const Entry& inner : entries(e.path)) {
        if (S_ISREG(inner.mode)) files.push_back(inner.path);
      }
    }
  }
  return files;
}

Result<std::string> ReadPrivateFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK keeps open from hanging on a FIFO, which the fstat check then rejects.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Error::Format("open {}: {}", path, errText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::Format("open {}: not a regular file", path);
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return Error::Format("open {}: larger than {} bytes", path, maxBytes);
  }
  std::string bytes;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    bytes.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat, so reading stops once the total passes the limit.
    if (bytes.size() > maxBytes) break;
  }
  // After a break n is positive, so only a failed read leaves an error here.
  int err = n < 0 ? errno : 0;
  ::close(fd);
  if (err) return Error::Format("read {}: {}", path, errText(err));
  if (bytes.size() > maxBytes)
    return Error::Format("read {}: larger than {} bytes", path, maxBytes);
  return bytes;
}

}  // namespace polanvik::platform
