#include "display/display.h"

#include <cstddef>

#include "util/json.h"

namespace polanvik::embedded {
extern const unsigned char indexHTML[];
extern const std::size_t indexHTMLSize;
extern const unsigned char logoPNG[];
extern const std::size_t logoPNGSize;
extern const unsigned char miniLogoJPG[];
extern const std::size_t miniLogoJPGSize;
}  // namespace polanvik::embedded

namespace polanvik::display {
namespace {

// The script's API base sits in a JS string literal; the website link in an href.
constexpr std::string_view kAPIBasePlaceholder = "\"__POLANVIK_API_BASE__\"";
constexpr std::string_view kWebsitePlaceholder = "__POLANVIK_WEBSITE__";

std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// A JS string literal that cannot end the script element early (the writer
// escapes <, > and &).
std::string jsString(const std::string& s) {
  auto out = json::Marshal(json::Value(s));
  return out ? *out : "\"\"";
}

std::string htmlAttribute(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view IndexHTML() { return bytes(embedded::indexHTML, embedded::indexHTMLSize); }
std::string_view LogoPNG() { return bytes(embedded::logoPNG, embedded::logoPNGSize); }
std::string_view MiniLogoJPG() { return bytes(embedded::miniLogoJPG, embedded::miniLogoJPGSize); }

std::string RenderPage(const config::CloudEndpoints& cloud) {
  std::string page(IndexHTML());
  replaceAll(page, kAPIBasePlaceholder, jsString(cloud.apiBase));
  replaceAll(page, kWebsitePlaceholder, htmlAttribute(cloud.website));
  return page;
}

const std::string& Page() {
  static const std::string page = RenderPage(config::Cloud());
  return page;
}

std::string GenerateQRURL(const std::string& lanIP, int port, const std::string& code) {
  return "ws://" + lanIP + ":" + std::to_string(port) + "/ws?code=" + code;
}

}  // namespace polanvik::display
