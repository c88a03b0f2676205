/*
 * Checks the embedded logo images by reading their binary headers directly. For the PNG these are
 * the signature and the IHDR fields; for the JPEG, the segment chain up to the frame header and
 * the closing marker.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "display/display.h"

namespace polanvik::display {
namespace {

// Each byte passes through unsigned char first, so a byte of 0x80 or more does not sign-extend
// into the high bits; there is no bounds check, so callers assert the size first.
uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) << 8 |
                               static_cast<unsigned char>(s[at + 1]));
}

// IHDR's length takes bytes 8 to 11 and its type 12 to 15, so width sits at 16, height at 20,
// depth at 24, colour type at 25 and interlace at 28. More than 33 bytes covers the 8-byte
// signature plus IHDR's 4+4+13+4.
TEST(LogoPNG, Is512By512EightBitRGBNotInterlaced) {
  std::string_view png = LogoPNG();
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 512u);
  EXPECT_EQ(be32(png, 20), 512u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 2);  // colour type: RGB, no alpha
  EXPECT_EQ(png[28], 0);  // not interlaced
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

// Walks the JPEG markers up to the frame header.
TEST(MiniLogoJPG, Is258By258BaselineWithThreeComponents) {
  std::string_view jpg = MiniLogoJPG();
  ASSERT_GT(jpg.size(), 4u);
  ASSERT_EQ(be16(jpg, 0), 0xFFD8);
  size_t at = 2;
  bool found = false;
  // Each segment is 0xFF, a marker byte, then a big-endian length that counts itself but not the
  // marker bytes, hence the step of 2 + length.
  while (at + 4 <= jpg.size()) {
    ASSERT_EQ(static_cast<unsigned char>(jpg[at]), 0xFF) << "marker expected at " << at;
    const unsigned char marker = jpg[at + 1];
    const uint16_t length = be16(jpg, at + 2);
    // C1 to CF are frame headers of non-baseline kinds, except C4, C8 and CC, which are not
    // frames.
    if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      FAIL() << "not a baseline frame: marker 0x" << std::hex << int(marker);
    if (marker == 0xC0) {
      ASSERT_LE(at + 2 + length, jpg.size());
      EXPECT_EQ(jpg[at + 4], 8);          // precision
      EXPECT_EQ(be16(jpg, at + 5), 258);  // height
      EXPECT_EQ(be16(jpg, at + 7), 258);  // width
      EXPECT_EQ(jpg[at + 9], 3);          // components
      found = true;
      break;
    }
    at += 2 + length;
  }
  EXPECT_TRUE(found) << "no baseline frame header";
  // The data must end with the end-of-image marker.
  EXPECT_EQ(be16(jpg, jpg.size() - 2), 0xFFD9);
}

}  // namespace
}  // namespace polanvik::display
