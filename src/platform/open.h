#pragma once

#include <string>

#include "util/error.h"

namespace polanvik::platform {

// Hands a URL or a file to the desktop's default handler (`open` on macOS,
// `xdg-open` elsewhere). Returns once the handler has been started; it is not
// waited for (a background thread reaps it).
Error OpenWithDefaultHandler(const std::string& target);

}  // namespace polanvik::platform
