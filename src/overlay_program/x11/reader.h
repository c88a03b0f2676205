#pragma once

// The overlay program's command reader: the byte stream on standard input is
// cut into lines the way fgets with a 256-byte buffer cuts it, and each line
// is parsed into one command. Kept free of X11 so it can be tested alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace polanvik::overlay_program {

enum class Op { Ignore, Place, Hide, Color, Window, Quit };
enum class DotColor { Red, Green, Blue };

struct Command {
  Op op = Op::Ignore;  // Ignore: the line matches no command
  double x = 0;        // Place: fractions of the screen from its top-left corner
  double y = 0;
  DotColor color = DotColor::Red;  // Color
  uint32_t window = 0;             // Window: the X window to follow, 0 for none
};

// Parses one line (line feed included, if it had one).
Command ParseLine(std::string_view line);

// Cuts a byte stream into pieces of at most 255 bytes, each ending at the
// first line feed or at the 255th byte, like fgets(buf, 256, stdin).
class LineSplitter {
 public:
  static constexpr std::size_t kMaxPiece = 255;

  void Feed(std::string_view bytes) { pending_.append(bytes); }
  // The next complete piece, if there is one.
  std::optional<std::string> Next();
  // At end of input: whatever is left as a last, unterminated piece.
  std::optional<std::string> Rest();

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ already known to hold no line feed
};

}  // namespace polanvik::overlay_program
