#pragma once

// Inside the overlay folder: NewLaserOverlay with the program image and file
// name as parameters, so tests can make each step fail for real.
#include <memory>
#include <string>
#include <string_view>

#include "overlay/overlay.h"

namespace polanvik::overlay {

// With `checkFirst` the program is first run with "--check" and started for
// good only if that ends with status 0; otherwise the error is what it said
// (e.g. "no X display (DISPLAY is not set)").
Result<std::shared_ptr<LaserOverlay>> StartOverlayProgram(std::string_view image,
                                                          const std::string& fileName,
                                                          bool checkFirst = false);

}  // namespace polanvik::overlay
