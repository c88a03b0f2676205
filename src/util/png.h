#pragma once

// PNG encoding of a picture held in memory (the QR code, slide pictures).
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace polanvik {

// `pixels` holds width * height pixels of `channels` bytes each (1: grey,
// 3: RGB), rows top to bottom.
Result<std::string> EncodePNG(int width, int height, int channels,
                              const std::vector<uint8_t>& pixels);

}  // namespace polanvik
