// Writes what the desktop program serves for its page into a folder, so that
// the browser tests of the page can serve the very same bytes:
//   page_server_assets <dir> <qr-text> [<remote-qr-text>]
// index.html (the page, cloud addresses from POLANVIK_CLOUD_HOST), logo.png,
// mini-logo.jpg, qr-code.png (the QR code of <qr-text>), remote.html (the web
// remote) and remote-qr.png (the QR code of <remote-qr-text>, when given).
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "display/display.h"

namespace {

bool writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  namespace display = polanvik::display;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <dir> <qr-text> [<remote-qr-text>]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto qr = display::GenerateQRCodePNG(argv[2]);
  auto remoteQR = display::GenerateQRCodePNG(argc == 4 ? argv[3] : argv[2]);
  if (!qr || !remoteQR) {
    std::fprintf(stderr, "%s\n", (qr ? remoteQR.error() : qr.error()).message().c_str());
    return 1;
  }
  bool ok = writeFile(dir + "/index.html", display::Page()) &&
            writeFile(dir + "/logo.png", display::LogoPNG()) &&
            writeFile(dir + "/mini-logo.jpg", display::MiniLogoJPG()) &&
            writeFile(dir + "/qr-code.png", *qr) &&
            writeFile(dir + "/remote.html", display::RemoteHTML());
  if (argc == 4) ok = ok && writeFile(dir + "/remote-qr.png", *remoteQR);
  if (!ok) std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
