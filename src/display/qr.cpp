#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "display/display.h"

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
  std::vector<unsigned char> pixels(kImageSize * kImageSize, 0xff);
  for (int y = 0; y < kImageSize; ++y) {
    const int my = y * modules / kImageSize - kQuietZone;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < kImageSize; ++x) {
      const int mx = x * modules / kImageSize - kQuietZone;
      if (mx < 0 || mx >= code->width) continue;
      if (code->data[my * code->width + mx] & 1) pixels[y * kImageSize + x] = 0;
    }
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kImageSize;
  image.height = kImageSize;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    return Error::Format("png encode failed: {}", image.message);
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr))
    return Error::Format("png encode failed: {}", image.message);
  png.resize(size);
  return png;
}

}  // namespace polanvik::display
