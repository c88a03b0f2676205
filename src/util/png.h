#pragma once

// PNG encoding of a picture held in memory (the QR code, slide pictures), and
// reading one back to scale it.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace polanvik {

// `pixels` holds width * height pixels of `channels` bytes each (1: grey,
// 3: RGB), rows top to bottom.
Result<std::string> EncodePNG(int width, int height, int channels,
                              const std::vector<uint8_t>& pixels);

// An RGB picture, three bytes a pixel, rows top to bottom.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// Any PNG as RGB; transparency laid over white. Pictures of more than
// `maxPixels` pixels are refused before they are decoded.
Result<RgbPicture> DecodePNG(const std::string& png, uint64_t maxPixels = 64u << 20);

// `picture` scaled to `width` pixels wide at its own aspect ratio; each pixel
// the average of the ones it covers (the nearest one when growing).
RgbPicture ScaleToWidth(const RgbPicture& picture, int width);

}  // namespace polanvik
