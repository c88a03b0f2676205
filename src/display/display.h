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

// The phone web remote: one self-contained document (inline style and script).
std::string_view RemoteHTML();

// A tiny silent video the web remote loops where the browser has no wake
// lock: a playing video keeps the phone's screen on.
inline constexpr std::string_view kAwakeVideoPath = "/remote/awake.mp4";
std::string_view AwakeVideo();

// The address a phone's camera opens for the web remote:
// http://<lanIP>:<port>/remote#<code>. The code rides in the fragment, which
// browsers never send to a server, a proxy or a Referer.
std::string GenerateRemoteURL(const std::string& lanIP, int port, const std::string& code);

// The Content-Security-Policy of the web remote served under `host` (the
// request's checked Host): nothing from elsewhere, only the inline style and
// script as built (by hash), WebSocket connections to that host only, and the
// awake video as the only media.
std::string RemotePolicy(const std::string& host);

// A 256 x 256 PNG of the QR code of `text` (level M, black on white, four-module
// quiet zone).
Result<std::string> GenerateQRCodePNG(const std::string& text);

}  // namespace polanvik::display
