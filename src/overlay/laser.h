#pragma once

// Inside the overlay folder: NewLaserOverlay with the program image and file
// name as parameters, so tests can make each step fail for real.
#include <memory>
#include <string>
#include <string_view>

#include "overlay/overlay.h"

namespace polanvik::overlay {

Result<std::shared_ptr<LaserOverlay>> StartOverlayProgram(std::string_view image,
                                                          const std::string& fileName);

}  // namespace polanvik::overlay
