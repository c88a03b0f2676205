/*
 * Builds the console box shown at start-up and writes it to standard output. padRight counts UTF-8
 * code points rather than bytes, so fixed-width fields that hold Chinese text or box characters
 * get padded by characters, and no field is ever cut.
 */
#include "app/banner.h"

#include <fmt/format.h>

#include <cstdio>

#include "polanvik/version.h"

namespace polanvik::app {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "珀岚" (six bytes) gives 2.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Left-aligned to at least `width` code points (not display columns), never cut.
std::string padRight(const std::string& s, size_t width) {
  size_t n = codePoints(s);
  // With width 5, "8080" gets one trailing space, and "123456" is returned unchanged.
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string formatCode(const std::string& code) {
  // The length is counted in bytes: "12345" or "1234567" come back as given.
  if (code.size() != 6) return code;
  return code.substr(0, 3) + "-" + code.substr(3);
}

std::string bannerText(const std::string& lanIP, long port, const std::string& code,
                       const std::string& relayEndpoint, const std::string& presenterName,
                       bool hasPPT) {
  // "═" is a multi-byte character, so it is repeated as a string, not as a char.
  const std::string bar = repeat("═", 47);
  std::string out = "\n";
  out += "  ╔" + bar + "╗\n";
  out += "  ║           珀岚 Polanvik V" + padRight(kVersion, 5) + "                ║\n";
  out += "  ╠" + bar + "╣\n";
  out += "  ║  连接页面: http://" + lanIP + ":" + padRight(std::to_string(port), 5) +
         "                ║\n";
  out += "  ║  投屏码:   " + padRight(formatCode(code), 11) + "                        ║\n";
  out += "  ║  云中继:   " + relayEndpoint + "   ║\n";
  out += "  ║  演示文稿: " + padRight(hasPPT ? presenterName : "后台检测中...", 34) + " ║\n";
  out += "  ╚" + bar + "╝\n";
  out += "\n";
  return out;
}

void printBanner(const std::string& lanIP, long port, const std::string& code,
                 const std::string& relayEndpoint, const std::string& presenterName, bool hasPPT) {
  std::string text = bannerText(lanIP, port, code, relayEndpoint, presenterName, hasPPT);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed so the box appears at once even when stdout is block-buffered.
  std::fflush(stdout);
}

}  // namespace polanvik::app
