// The X11 overlay program's reader: how input bytes become lines and lines
// become commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reader.h"

namespace polanvik::overlay_program {
namespace {

// Fields after op have defaults, so rows for Ignore, Hide and Quit give only name, line and op.
// ParsesLines compares x and y only for Place, color only for Color and window only for Window.
struct ParseCase {
  const char* name;
  std::string line;
  Op op;
  double x = 0, y = 0;
  DotColor color = DotColor::Red;
  uint32_t window = 0;
};

// The rows set ParseLine's rules. The command word must start the line and be followed by exactly
// one space, and a trailing \r or tab is trimmed from words. show and move both become Place with
// two numbers, each read by its leading prefix, where a missing or empty number reads as 0 and a
// single number makes the line ignored. Colour names match in lowercase only, and anything else
// gives Red. A window id must be decimal digits within 32 bits. Invalid UTF-8 anywhere makes the
// line Ignore, and a NUL ends the line.
const ParseCase kParseCases[] = {
    {"show", "show 0.5000 0.2500\n", Op::Place, 0.5, 0.25},
    {"move is show", "move 1.0000 0.0000\n", Op::Place, 1, 0},
    {"negative zero", "move 0.1235 -0.0000\n", Op::Place, 0.1235, -0.0},
    {"not clamped", "show -0.25 1.5\n", Op::Place, -0.25, 1.5},
    {"no line feed", "show 0.1 0.2", Op::Place, 0.1, 0.2},
    {"exponent", "show 1e-1 2.5E1\n", Op::Place, 0.1, 25},
    {"trailing junk ignored", "show 0.3abc 0.4 extra words\n", Op::Place, 0.3, 0.4},
    {"no number is 0", "show 0.5 abc\n", Op::Place, 0.5, 0},
    {"empty number is 0", "show  0.5\n", Op::Place, 0, 0.5},
    {"command word trimmed", "show\r 0.5 0.5\r\n", Op::Place, 0.5, 0.5},
    {"one number", "show 0.5\n", Op::Ignore},
    {"bare show", "show\n", Op::Ignore},
    {"leading space", " show 0.5 0.5\n", Op::Ignore},
    {"tab after command", "show\t0.5 0.5\n", Op::Ignore},
    {"hide", "hide\n", Op::Hide},
    {"hide with words", "hide now\n", Op::Hide},
    {"green", "color green\n", Op::Color, 0, 0, DotColor::Green},
    {"blue", "color blue\r\n", Op::Color, 0, 0, DotColor::Blue},
    {"red", "color red\n", Op::Color, 0, 0, DotColor::Red},
    {"unknown colour is red", "color yellow\n", Op::Color, 0, 0, DotColor::Red},
    {"case-sensitive", "color Green\n", Op::Color, 0, 0, DotColor::Red},
    {"empty name is red", "color \n", Op::Color, 0, 0, DotColor::Red},
    {"two spaces give an empty name", "color  blue\n", Op::Color, 0, 0, DotColor::Red},
    {"name trimmed", "color green\t\n", Op::Color, 0, 0, DotColor::Green},
    {"bare color ignored", "color\n", Op::Ignore},
    {"window", "window 123456\n", Op::Window, 0, 0, DotColor::Red, 123456},
    {"no window", "window 0\n", Op::Window, 0, 0, DotColor::Red, 0},
    {"largest X id", "window 4294967295\r\n", Op::Window, 0, 0, DotColor::Red, 4294967295u},
    {"window id beyond 32 bits", "window 4294967296\n", Op::Ignore},
    {"window id of 20 digits", "window 18446744073709551615\n", Op::Ignore},
    {"window id with words after it", "window 42 extra\n", Op::Window, 0, 0, DotColor::Red, 42},
    {"negative window id", "window -1\n", Op::Ignore},
    {"hexadecimal window id", "window 0x2a\n", Op::Ignore},
    {"window id with junk", "window 42abc\n", Op::Ignore},
    {"two spaces give no window id", "window  42\n", Op::Ignore},
    {"bare window", "window\n", Op::Ignore},
    {"quit", "quit\n", Op::Quit},
    {"quit unterminated", "quit", Op::Quit},
    {"unknown word", "blink 0.5 0.5\n", Op::Ignore},
    {"empty line", "\n", Op::Ignore},
    {"invalid UTF-8", "show 0.5 0.5 \xff\n", Op::Ignore},
    {"overlong UTF-8", "hide \xc0\xaf\n", Op::Ignore},
    {"valid UTF-8", "color 红\n", Op::Color, 0, 0, DotColor::Red},
    {"NUL ends the line", std::string("hide\0 junk\n", 11), Op::Hide},
    {"NUL inside the word", std::string("qu\0it\n", 6), Op::Ignore},
};

TEST(OverlayReaderTest, ParsesLines) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    Command cmd = ParseLine(c.line);
    EXPECT_EQ(cmd.op, c.op);
    if (c.op == Op::Place) {
      EXPECT_DOUBLE_EQ(cmd.x, c.x);
      EXPECT_DOUBLE_EQ(cmd.y, c.y);
    }
    if (c.op == Op::Color) {
      EXPECT_EQ(cmd.color, c.color);
    }
    if (c.op == Op::Window) {
      EXPECT_EQ(cmd.window, c.window);
    }
  }
}

// After each Feed, pieces drains every complete piece. Only when atEnd does it ask Rest for the
// unterminated tail, which the splitter otherwise keeps while it waits for more bytes.
std::vector<std::string> pieces(const std::vector<std::string>& chunks, bool atEnd) {
  LineSplitter s;
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    s.Feed(chunk);
    while (auto p = s.Next()) out.push_back(*p);
  }
  if (atEnd)
    while (auto p = s.Rest()) out.push_back(*p);
  return out;
}

// Pieces are at most 255 bytes, as fgets with a 256-byte buffer returns, so a longer line splits
// without regard to its content. The 301-byte long300 gives 255 bytes and then 46, the 255-byte
// exactly255 stays whole, and the 256-byte line256 leaves its line feed as a piece of its own.
TEST(OverlayReaderTest, CutsInputLikeFgetsWith256Bytes) {
  std::string long300 = "show 0.5 0.5 " + std::string(287, 'x') + "\n";  // 301 bytes
  std::string exactly255 = std::string(254, 'a') + "\n";
  std::string line256 = std::string(255, 'b') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool atEnd;
    std::vector<std::string> want;
  } cases[] = {
      {"lines in one chunk", {"hide\nquit\n"}, false, {"hide\n", "quit\n"}},
      {"line split across reads", {"sh", "ow 0.1", " 0.2\nhi"}, false, {"show 0.1 0.2\n"}},
      {"unterminated rest at end", {"hide\nquit"}, true, {"hide\n", "quit"}},
      {"rest kept until end", {"quit"}, false, {}},
      {"long line in 255-byte pieces",
       {long300},
       false,
       {long300.substr(0, 255), long300.substr(255)}},
      {"255 bytes with its line feed", {exactly255}, false, {exactly255}},
      {"256th byte a line feed", {line256}, false, {line256.substr(0, 255), "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pieces(c.chunks, c.atEnd), c.want);
  }
}

// "show 0.5 0.5 " is 13 bytes, so with 242 x's the first piece ends at byte 255 and the second
// begins exactly at "hide".
TEST(OverlayReaderTest, PieceOfLongLineMatchesNoCommandUnlessItStartsWithOne) {
  // The second piece of a long line starts mid-text: ignored, unless it
  // happens to begin with a command word.
  std::string line = "show 0.5 0.5 " + std::string(242, 'x') + "hide\n";
  auto got = pieces({line}, false);
  ASSERT_EQ(got.size(), 2u);
  // The first piece has no line feed, yet it still parses as Place because trailing words are
  // ignored.
  EXPECT_EQ(ParseLine(got[0]).op, Op::Place);
  EXPECT_EQ(got[1], "hide\n");
  EXPECT_EQ(ParseLine(got[1]).op, Op::Hide);
}

}  // namespace
}  // namespace polanvik::overlay_program
