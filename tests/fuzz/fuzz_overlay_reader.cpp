// The overlay program's standard input: the byte stream cut into lines and
// each line parsed. The first byte picks how the stream arrives in chunks;
// the pieces must not depend on it, must be at most 255 bytes and must add
// up to the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "reader.h"

using namespace polanvik::overlay_program;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> cut(std::string_view stream, size_t chunk) {
  LineSplitter splitter;
  std::vector<std::string> pieces;
  while (!stream.empty()) {
    size_t n = std::min(chunk, stream.size());
    splitter.Feed(stream.substr(0, n));
    stream.remove_prefix(n);
    while (auto piece = splitter.Next()) pieces.push_back(std::move(*piece));
  }
  while (auto piece = splitter.Rest()) pieces.push_back(std::move(*piece));
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto pieces = cut(stream, chunk);
  check(pieces == cut(stream, stream.size() + 1));
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    check(!p.empty() && p.size() <= LineSplitter::kMaxPiece);
    check(p.find('\n') == std::string::npos || p.find('\n') == p.size() - 1);
    if (i + 1 < pieces.size()) check(p.back() == '\n' || p.size() == LineSplitter::kMaxPiece);
    joined += p;
    (void)ParseLine(p);
  }
  check(joined == stream);
  return 0;
}
