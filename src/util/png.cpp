#include "util/png.h"

#include <png.h>

#include <cstring>

namespace polanvik {

Result<std::string> EncodePNG(int width, int height, int channels,
                              const std::vector<uint8_t>& pixels) {
  if (channels != 1 && channels != 3) return Error("png encode failed: bad channel count");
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
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    return Error::Format("png encode failed: {}", image.message);
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr))
    return Error::Format("png encode failed: {}", image.message);
  png.resize(size);
  return png;
}

}  // namespace polanvik
