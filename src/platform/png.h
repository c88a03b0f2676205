#pragma once

// PNG encoding of an RGB picture held in memory.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace polanvik::platform {

// `rgb` holds width * height pixels of three bytes each, rows top to bottom.
Result<std::string> EncodePNG(int width, int height, const std::vector<uint8_t>& rgb);

}  // namespace polanvik::platform
