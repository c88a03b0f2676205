/*
 * Checks the code formatter and the exact startup banner text: a box whose fields are padded by
 * code point count to fixed widths, and left whole when they are longer.
 */
#include <gtest/gtest.h>

#include "app/banner.h"

namespace polanvik::app {
namespace {

// Only exactly six bytes get a hyphen after the third; a leading zero stays.
TEST(FormatCodeTest, SixBytesSplitOthersUnchanged) {
  EXPECT_EQ(formatCode("123456"), "123-456");
  EXPECT_EQ(formatCode("012345"), "012-345");
  EXPECT_EQ(formatCode("12345"), "12345");
  EXPECT_EQ(formatCode("1234567"), "1234567");
  EXPECT_EQ(formatCode(""), "");
}

TEST(BannerTest, ExactLinesWithLeadingZeroCode) {
  std::string got = bannerText("192.168.1.20", 18421, "012345", "wss://cloud.example.com/api/ws",
                               "Keynote", false);
  const std::string bar = [] {
    std::string b;
    for (int i = 0; i < 47; ++i) b += "═";
    return b;
  }();
  // With the last argument false, the presentation row shows an 8-code-point placeholder, padded
  // to 34 like a name.
  std::string want = "\n"
                     "  ╔" + bar + "╗\n"
                     "  ║           珀岚 Polanvik V1.1.2" + std::string(16, ' ') + "║\n"
                     "  ╠" + bar + "╣\n"
                     "  ║  连接页面: http://192.168.1.20:18421" + std::string(16, ' ') + "║\n"
                     "  ║  投屏码:   012-345" + std::string(4 + 24, ' ') + "║\n"
                     "  ║  云中继:   wss://cloud.example.com/api/ws   ║\n"
                     "  ║  演示文稿: 后台检测中..." + std::string(34 - 8, ' ') + " ║\n"
                     "  ╚" + bar + "╝\n"
                     "\n";
  EXPECT_EQ(got, want);
}

TEST(BannerTest, PaddingCountsCodePointsAndNeverCuts) {
  std::string got = bannerText("10.0.0.1", 80, "1234567", "wss://h/api/ws", "Microsoft PowerPoint", true);
  // The port pads to five characters (80 gets 3 spaces) before the fixed 16.
  EXPECT_NE(got.find("  ║  连接页面: http://10.0.0.1:80" + std::string(3 + 16, ' ') + "║\n"), std::string::npos);
  // A code that is not six bytes is not split; it still pads to 11.
  EXPECT_NE(got.find("  ║  投屏码:   1234567" + std::string(4 + 24, ' ') + "║\n"), std::string::npos);
  EXPECT_NE(got.find("  ║  演示文稿: Microsoft PowerPoint" + std::string(34 - 20, ' ') + " ║\n"),
            std::string::npos);

  std::string longName(40, 'x');
  got = bannerText("10.0.0.1", 123456, "123456", "wss://h/api/ws", longName, true);
  // A 40-character name overflows the 34-wide field whole and unpadded; the six-digit port
  // likewise keeps only the fixed 16 spaces.
  EXPECT_NE(got.find("  ║  演示文稿: " + longName + " ║\n"), std::string::npos);
  EXPECT_NE(got.find("http://10.0.0.1:123456                ║"), std::string::npos);
}

}  // namespace
}  // namespace polanvik::app
