/*
 * Converts between in-memory pixel buffers and PNG bytes with libpng's simplified API, and shrinks
 * or grows RGB pictures by averaging boxes of source pixels.
 */
#include "util/png.h"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace polanvik {

Result<std::string> EncodePNG(int width, int height, int channels,
                              const std::vector<uint8_t>& pixels) {
  if (channels != 1 && channels != 3) return Error("png encode failed: bad channel count");
  // The exact size check keeps libpng from reading past the end of `pixels`.
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * channels)
    return Error("png encode failed: bad picture size");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only reports the encoded size. The second writes into a
  // buffer of that size and may report a smaller final size, hence the resize. A row stride of 0
  // means rows are tightly packed.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    return Error::Format("png encode failed: {}", image.message);
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr))
    return Error::Format("png encode failed: {}", image.message);
  png.resize(size);
  return png;
}

}  // namespace polanvik

namespace polanvik {

Result<RgbPicture> DecodePNG(const std::string& png, uint64_t maxPixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Only the header has been read at this point, so the size can be checked before any pixel
  // memory is allocated; the default limit of 64u << 20 is 67,108,864 pixels.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return Error::Format("png decode failed: {}", image.message);
  if (image.width == 0 || image.height == 0 ||
      static_cast<uint64_t>(image.width) * image.height > maxPixels) {
    // begin_read has allocated decoder state, so it is freed on this early return.
    png_image_free(&image);
    return Error("png decode failed: picture too large");
  }
  // Asking for RGB makes libpng convert grey, palette and alpha input; alpha is composited over
  // the white background given below.
  image.format = PNG_FORMAT_RGB;
  RgbPicture out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, out.rgb.data(), 0, nullptr))
    return Error::Format("png decode failed: {}", image.message);
  return out;
}

RgbPicture ScaleToWidth(const RgbPicture& in, int width) {
  RgbPicture out;
  if (in.width <= 0 || in.height <= 0 || width <= 0) return out;
  out.width = width;
  // For example, 1000×500 scaled to width 300 gives a height of 150. The 64-bit product avoids
  // overflow, and max keeps a very wide picture at least one row high.
  out.height = std::max(1, static_cast<int>(static_cast<int64_t>(in.height) * width / in.width));
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) {
    const int y0 = static_cast<int>(static_cast<int64_t>(y) * in.height / out.height);
    // When shrinking 1000 to 300, output column 1 covers source columns 3 to 5 (3*1000/300=3 up to
    // 6*1000/300=6). When growing, x1 would equal x0, and the max makes the box the single source
    // pixel x0.
    const int y1 =
        std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * in.height / out.height));
    for (int x = 0; x < out.width; ++x) {
      const int x0 = static_cast<int>(static_cast<int64_t>(x) * in.width / out.width);
      const int x1 =
          std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * in.width / out.width));
      uint64_t sum[3] = {0, 0, 0};
      for (int sy = y0; sy < y1; ++sy) {
        const uint8_t* row = &in.rgb[(static_cast<size_t>(sy) * in.width + x0) * 3];
        for (int sx = x0; sx < x1; ++sx, row += 3) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
      uint8_t* o = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      // `n` is at least 1 because each box spans at least one row and one column, so integer
      // division is safe and truncates toward zero.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(sum[c] / n);
    }
  }
  return out;
}

}  // namespace polanvik
