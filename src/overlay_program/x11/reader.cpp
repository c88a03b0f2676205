/*
 * Turns the overlay protocol's byte stream into commands. LineSplitter buffers what Feed appends
 * and hands back lines; ParseLine turns each line into a Command. ParseLine cuts the line at a
 * NUL, answers invalid UTF-8 with a default Command, splits on single spaces, trims Unicode white
 * space from the words it compares, and fills in the fields each command word needs.
 */
#include "reader.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace polanvik::overlay_program {
namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unicode white space and line ends beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Removes one ASCII space byte or one wide-space sequence per call and reports whether it removed
// any; trim calls it until nothing is left to remove.
bool trimFront(std::string_view& s) {
  if (s.empty()) return false;
  if (isSpace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
    return true;
  }
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) {
      s.remove_prefix(w.size());
      return true;
    }
  return false;
}

bool trimBack(std::string_view& s) {
  if (s.empty()) return false;
  if (isSpace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
    return true;
  }
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) {
      s.remove_suffix(w.size());
      return true;
    }
  return false;
}

// White space and line ends off both ends, Unicode ones included.
std::string_view trim(std::string_view s) {
  while (trimFront(s)) {
  }
  while (trimBack(s)) {
  }
  return s;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t len;
    unsigned min;
    unsigned cp;
    // The lead byte gives the sequence length, the smallest code point that length may carry, and
    // its payload bits. Example: C0 80 decodes to 0, below 0x80, so it is rejected as overlong.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte or a byte from F8 up cannot start a sequence.
      return false;
    }
    // A sequence cut short by the end of the line is rejected.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> words;
  for (;;) {
    // Every single space splits, so empty words survive: "show  0.5 0.5" gives "show", "", "0.5",
    // "0.5", and the dot's x is read from the empty word as 0.
    auto at = s.find(' ');
    words.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return words;
    s.remove_prefix(at + 1);
  }
}

// Leading white space skipped, the longest decimal number taken, the rest
// ignored; no number at all gives 0. Locale-independent on purpose.
double number(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && isSpace(static_cast<unsigned char>(word[i]))) ++i;
  std::size_t start = i;
  auto digits = [&] {
    std::size_t from = i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
    return i - from;
  };
  // At least one digit must appear before or after the point, so "-" or "." alone gives 0.
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < word.size() && word[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return 0;
  std::size_t end = i;
  // The exponent is kept only when digits follow it: "1e+" passes just "1" to strtod, while
  // "2.5e3x" passes "2.5e3", giving 2500.
  if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
    if (digits() > 0) end = i;
  }
  std::string text(word.substr(start, end - start));
  // The program never calls setlocale, so strtod reads "." as the C locale does.
  return std::strtod(text.c_str(), nullptr);
}

DotColor colorNamed(std::string_view name) {
  if (name == "green") return DotColor::Green;
  if (name == "blue") return DotColor::Blue;
  return DotColor::Red;
}

// A window id: decimal digits only, within the 32 bits an X id has.
std::optional<uint32_t> windowId(std::string_view word) {
  // Ten decimal digits fit in 64 bits without overflow, so the bound can be checked after the
  // loop; leading zeros count toward the ten.
  if (word.empty() || word.size() > 10) return std::nullopt;
  uint64_t id = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(id);
}

}  // namespace

Command ParseLine(std::string_view line) {
  // The line is a C string: a NUL byte ends it.
  line = line.substr(0, line.find('\0'));
  if (!validUtf8(line)) return {};
  auto words = splitSpaces(line);
  // words always holds at least one entry, because splitSpaces pushes before it returns.
  auto word = trim(words[0]);
  Command cmd;
  if (word == "show" || word == "move") {
    if (words.size() < 3) return {};
    cmd.op = Op::Place;
    cmd.x = number(words[1]);
    cmd.y = number(words[2]);
  } else if (word == "hide") {
    cmd.op = Op::Hide;
  } else if (word == "color") {
    if (words.size() < 2) return {};
    cmd.op = Op::Color;
    // Any name but green or blue gives red.
    cmd.color = colorNamed(trim(words[1]));
  } else if (word == "window") {
    if (words.size() < 2) return {};
    auto id = windowId(trim(words[1]));
    if (!id) return {};
    cmd.op = Op::Window;
    cmd.window = *id;
  } else if (word == "quit") {
    cmd.op = Op::Quit;
  }
  // An unknown command word leaves the Command at its defaults.
  return cmd;
}

std::optional<std::string> LineSplitter::Next() {
  // Only a newline within the first kMaxPiece bytes ends a line.
  std::size_t limit = std::min(pending_.size(), kMaxPiece);
  // Bytes before scanned_ were already searched and hold no newline.
  std::size_t nl = pending_.find('\n', scanned_);
  std::size_t len;
  if (nl != std::string::npos && nl < limit) {
    len = nl + 1;
  } else if (pending_.size() >= kMaxPiece) {
    len = kMaxPiece;
  } else {
    // The next call, after more bytes are fed, searches only the new bytes.
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string piece = pending_.substr(0, len);
  pending_.erase(0, len);
  // After the erase, the remaining bytes start at zero and have not been searched from there.
  scanned_ = 0;
  return piece;
}

std::optional<std::string> LineSplitter::Rest() {
  if (auto piece = Next()) return piece;
  // Here pending_ holds no newline and is shorter than kMaxPiece; at the end of input it is
  // returned whole as the last line.
  if (pending_.empty()) return std::nullopt;
  std::string piece;
  piece.swap(pending_);
  scanned_ = 0;
  return piece;
}

}  // namespace polanvik::overlay_program
