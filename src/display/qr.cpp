#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "display/display.h"
#include "util/png.h"

namespace polanvik::display {
namespace {

constexpr int kImageSize = 256;
constexpr int kQuietZone = 4;

struct QRcodeDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

Result<std::string> GenerateQRCodePNG(const std::string& text) {
  if (text.empty()) return Error("qr encode failed: empty text");
  if (text.find('\0') != std::string::npos) return Error("qr encode failed: text holds a nul byte");
  // Smallest version that fits; case kept, digit runs in numeric mode.
  std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return Error::Format("qr encode failed: {}", std::strerror(errno));

  // Modules span a fractional number of pixels, so each pixel takes the module
  // it falls in; the quiet zone stays exactly four modules wide.
  const int modules = code->width + 2 * kQuietZone;
  std::vector<uint8_t> pixels(kImageSize * kImageSize, 0xff);
  for (int y = 0; y < kImageSize; ++y) {
    const int my = y * modules / kImageSize - kQuietZone;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < kImageSize; ++x) {
      const int mx = x * modules / kImageSize - kQuietZone;
      if (mx < 0 || mx >= code->width) continue;
      if (code->data[my * code->width + mx] & 1) pixels[y * kImageSize + x] = 0;
    }
  }

  return EncodePNG(kImageSize, kImageSize, 1, pixels);
}

}  // namespace polanvik::display
