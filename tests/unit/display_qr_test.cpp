#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "display/display.h"

namespace polanvik::display {
namespace {

struct Gray {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  bool dark(int x, int y) const { return pixels[y * width + x] < 128; }
};

Gray decodePNG(const std::string& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Gray g;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return g;
  image.format = PNG_FORMAT_GRAY;
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) return g;
  g.width = image.width;
  g.height = image.height;
  return g;
}

// What zbarimg reads from the picture (its trailing line feed removed).
std::string zbarDecode(const std::string& png) {
  char path[] = "/tmp/polanvik-qr-XXXXXX.png";
  int fd = mkstemps(path, 4);
  if (fd < 0) return "<mkstemps failed>";
  close(fd);
  std::ofstream(path, std::ios::binary).write(png.data(), png.size());
  std::string command = std::string("zbarimg --nodbus --raw -q ") + path;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    pclose(p);
  }
  std::remove(path);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The side of the symbol in modules, read from the picture: the top-left finder
// pattern is seven modules wide and starts after the four-module quiet zone.
int modulesAcross(const Gray& g) {
  int first = 0;
  while (first < g.width && !g.dark(first, first)) ++first;
  int end = first;
  while (end < g.width && g.dark(end, first)) ++end;  // finder's top edge
  const double module = (end - first) / 7.0;
  return static_cast<int>(g.width / module + 0.5);
}

TEST(GenerateQRCodePNG, DecodesBackToTheExactText) {
  const std::vector<std::string> texts = {
      "123456",
      "000042",  // leading zeros kept
      "ws://192.168.1.20:18421/ws?code=123456",
      "MiXeD case Text",
      "珀岚 投屏码",
      std::string(600, 'a') + "end",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto png = GenerateQRCodePNG(text);
    ASSERT_TRUE(png) << png.error().message();
    Gray g = decodePNG(*png);
    ASSERT_EQ(g.width, 256);
    ASSERT_EQ(g.height, 256);
    EXPECT_EQ(zbarDecode(*png), text);
  }
}

TEST(GenerateQRCodePNG, BlackOnWhiteWithFourModuleQuietZoneAtLevelM) {
  auto png = GenerateQRCodePNG("123456");
  ASSERT_TRUE(png);
  Gray g = decodePNG(*png);
  ASSERT_EQ(g.width, 256);
  for (unsigned char p : g.pixels) ASSERT_TRUE(p == 0 || p == 255) << int(p);

  const int n = modulesAcross(g);
  ASSERT_EQ(n, 21 + 8);                // version 1 plus the quiet zone on both sides
  auto module = [&](int mx, int my) {  // symbol coordinates, sampled at the centre
    return g.dark(static_cast<int>((mx + 4 + 0.5) * 256 / n),
                  static_cast<int>((my + 4 + 0.5) * 256 / n));
  };
  // The quiet zone is white all round.
  const int quiet = 4 * 256 / n;
  for (int i = 0; i < 256; ++i)
    for (int d = 0; d < quiet; ++d) {
      ASSERT_FALSE(g.dark(i, d));
      ASSERT_FALSE(g.dark(d, i));
      ASSERT_FALSE(g.dark(i, 255 - d));
      ASSERT_FALSE(g.dark(255 - d, i));
    }
  // Finder patterns: dark ring, light ring, dark centre, light separator.
  for (auto [x0, y0] : {std::pair{0, 0}, std::pair{14, 0}, std::pair{0, 14}}) {
    EXPECT_TRUE(module(x0, y0));
    EXPECT_FALSE(module(x0 + 1, y0 + 1));
    EXPECT_TRUE(module(x0 + 3, y0 + 3));
  }
  EXPECT_FALSE(module(7, 7));
  // The error-correction bits of the format information (masked with 101...):
  // level M is 00, so the top-left copy reads dark at (0,8), light at (1,8);
  // the bottom-left copy the same from the bottom up.
  EXPECT_TRUE(module(0, 8));
  EXPECT_FALSE(module(1, 8));
  EXPECT_TRUE(module(8, 20));
  EXPECT_FALSE(module(8, 19));
}

TEST(GenerateQRCodePNG, RefusesWhatCannotBeEncoded) {
  const std::vector<std::string> texts = {"",
                                          std::string("12\0"
                                                      "34",
                                                      5),
                                          std::string(3000, 'x')};
  for (const auto& text : texts) {
    auto png = GenerateQRCodePNG(text);
    ASSERT_FALSE(png) << text.size();
    EXPECT_EQ(png.error().message().rfind("qr encode failed: ", 0), 0u) << png.error().message();
  }
}

TEST(GenerateQRURL, FillsAddressPortAndCode) {
  struct Case {
    std::string ip;
    int port;
    std::string code, want;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", 18421, "123456", "ws://192.168.1.20:18421/ws?code=123456"},
      {"10.0.0.7", 18422, "004200", "ws://10.0.0.7:18422/ws?code=004200"},
      {"127.0.0.1", 1, "999999", "ws://127.0.0.1:1/ws?code=999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(GenerateQRURL(c.ip, c.port, c.code), c.want);
}

}  // namespace
}  // namespace polanvik::display
