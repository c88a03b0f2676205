#pragma once

#include <string>
#include <string_view>

#include "config/cloud.h"
#include "util/error.h"

namespace polanvik::display {

// The desktop page with the cloud API base and website link of config::Cloud()
// filled in; rendered once, on first use.
const std::string& Page();

// The page for a given set of cloud addresses (Page() uses config::Cloud()).
std::string RenderPage(const config::CloudEndpoints& cloud);

// The page template as embedded, placeholders still in place.
std::string_view IndexHTML();

// Product logo: 512 x 512 8-bit RGB PNG.
std::string_view LogoPNG();

// The phone client's mini-program code: 258 x 258 baseline JPEG.
std::string_view MiniLogoJPG();

// The LAN pairing address a phone opens: ws://<lanIP>:<port>/ws?code=<code>.
std::string GenerateQRURL(const std::string& lanIP, int port, const std::string& code);

// A 256 x 256 PNG of the QR code of `text` (level M, black on white, four-module
// quiet zone).
Result<std::string> GenerateQRCodePNG(const std::string& text);

}  // namespace polanvik::display
