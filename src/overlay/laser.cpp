// NewLaserOverlay: the embedded overlay program, written out and started.
#include "overlay/laser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#include "overlay/overlay.h"
#include "platform/session.h"

namespace polanvik::embedded {
extern const unsigned char laserOverlayBin[];
extern const std::size_t laserOverlayBinSize;
#if POLANVIK_OVERLAY_WAYLAND
extern const unsigned char laserOverlayWaylandBin[];
extern const std::size_t laserOverlayWaylandBinSize;
#endif
}  // namespace polanvik::embedded

namespace polanvik::overlay {
namespace {

// Error texts in the lower-case style of the rest of the program.
std::string errnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string tempBase() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A new directory only we can enter; a random name is drawn again while it
// exists.
Result<std::string> makePrivateDir() {
  std::random_device seed;
  std::mt19937 rng(seed());
  std::string base = tempBase();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = base + "/polanvik-overlay-" + std::to_string(rng());
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Error::Format("mkdir {}: {}", dir, errnoText(errno));
  }
  return Error("mkdir " + base + "/polanvik-overlay-*: too many names taken");
}

// The program written here is started right after: while its descriptor is
// open no child may be started, or that child could still hold a copy when
// ours is run ("text file busy").
Error writeFile(const std::string& path, std::string_view data) {
  auto noSpawns = platform::HoldSpawns();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Error::Format("open {}: {}", path, errnoText(errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::Format("write {}: {}", path, errnoText(e));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Error::Format("close {}: {}", path, errnoText(errno));
  return {};
}

// Close and the waiting thread may both be at it. The one that loses the race
// for a file gives up before the directory itself, and the winner may be the
// waiting thread, which the program's exit can cut short: so it tries again.
void removeAll(const std::string& dir) {
  std::error_code ec;
  for (int i = 0; i < 3; ++i) {
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
  }
}

// The overlay of NewLaserOverlay: the program's directory goes when the
// program ends, and already when Close has killed it, since the desktop
// program may end right after Close, before the waiting thread gets to it.
class TempDirOverlay : public LaserOverlay {
 public:
  TempDirOverlay(std::shared_ptr<ProcessOverlay> inner, std::string dir)
      : inner_(std::move(inner)), dir_(std::move(dir)) {}

  void Close() override {
    inner_->Close();
    removeAll(dir_);
  }
  void Hide() override { inner_->Hide(); }
  void Move(double x, double y) override { inner_->Move(x, y); }
  void SetColor(const std::string& color) override { inner_->SetColor(color); }
  void Show(double x, double y) override { inner_->Show(x, y); }
  void SetWindow(uint64_t window) override { inner_->SetWindow(window); }

 private:
  std::shared_ptr<ProcessOverlay> inner_;
  std::string dir_;
};

// Connecting to an X server that does not answer can take minutes.
constexpr auto kCheckDeadline = std::chrono::seconds(5);

// Whether the program at `path` could draw here; the error is its own word why.
Error checkProgram(const std::string& path, const std::string& dir) {
  auto run = platform::Run({.argv = {path, "--check"},
                            .timeout = kCheckDeadline,
                            .combineOutput = true,
                            .env = {"TMPDIR=" + dir}});
  if (!run.ok()) return Error::Wrap("check overlay", run.error());
  if (run->success()) return {};
  if (run->timedOut) return Error("check overlay: no answer within 5s");
  std::string why = run->out.substr(0, run->out.find('\n'));
  if (why.empty()) why = "check overlay: " + platform::ExitText(*run);
  return Error(why);
}

}  // namespace

Result<std::shared_ptr<LaserOverlay>> StartOverlayProgram(std::string_view image,
                                                          const std::string& fileName,
                                                          bool checkFirst) {
  auto dir = makePrivateDir();
  if (!dir.ok()) return Error::Wrap("create temp dir", dir.error());
  std::string path = *dir + "/" + fileName;
  if (Error err = writeFile(path, image)) {
    removeAll(*dir);
    return Error::Wrap("write overlay binary", err);
  }
  // The creation mode went through the umask; the program must be runnable.
  if (::chmod(path.c_str(), 0755) != 0) {
    Error err = Error::Format("chmod {}: {}", path, errnoText(errno));
    removeAll(*dir);
    return Error::Wrap("chmod overlay binary", err);
  }
  if (checkFirst) {
    if (Error err = checkProgram(path, *dir)) {
      removeAll(*dir);
      return err;
    }
  }
  platform::StartOptions cmd;
  cmd.argv = {path};
  cmd.env = {"TMPDIR=" + *dir};
  auto overlay = NewProcessOverlay(std::move(cmd), [dir = *dir] { removeAll(dir); });
  if (!overlay.ok()) {
    removeAll(*dir);
    return overlay.error();
  }
  return std::shared_ptr<LaserOverlay>(std::make_shared<TempDirOverlay>(std::move(*overlay), *dir));
}

Result<std::shared_ptr<LaserOverlay>> NewLaserOverlay() {
  if (platform::CurrentSession().overlay == platform::OverlayBackend::LayerShell) {
#if POLANVIK_OVERLAY_WAYLAND
    std::string_view wayland(reinterpret_cast<const char*>(embedded::laserOverlayWaylandBin),
                             embedded::laserOverlayWaylandBinSize);
    return StartOverlayProgram(wayland, "laser_overlay_wayland", true);
#else
    return Error("this build has no Wayland overlay");
#endif
  }
  std::string_view image(reinterpret_cast<const char*>(embedded::laserOverlayBin),
                         embedded::laserOverlayBinSize);
  return StartOverlayProgram(image, POLANVIK_OVERLAY_FILE_NAME, POLANVIK_OVERLAY_CHECK != 0);
}

}  // namespace polanvik::overlay
