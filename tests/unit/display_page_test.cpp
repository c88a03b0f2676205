#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config/cloud.h"
#include "display/display.h"

namespace polanvik::display {
namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

TEST(RenderPage, FillsTheCloudAddressesOnce) {
  const std::string tmpl(IndexHTML());
  ASSERT_EQ(count(tmpl, "\"__POLANVIK_API_BASE__\""), 1u);
  ASSERT_EQ(count(tmpl, "__POLANVIK_WEBSITE__"), 1u);

  struct Case {
    std::string host, apiLiteral, href;
  };
  const std::vector<Case> cases = {
      {"cloud.example.test", "\"https://cloud.example.test/api\"",
       "href=\"https://cloud.example.test/\""},
      {"127.0.0.1:8443", "\"https://127.0.0.1:8443/api\"", "href=\"https://127.0.0.1:8443/\""},
      // A host setting can never break out of the script or the attribute.
      {"x\"</script><b>&'", "\"https://x\\\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026'/api\"",
       "href=\"https://x&quot;&lt;/script&gt;&lt;b&gt;&amp;&#39;/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string page = RenderPage(config::CloudEndpointsFor(c.host));
    EXPECT_EQ(count(page, "__POLANVIK_"), 0u);
    EXPECT_EQ(count(page, "const API_BASE = " + c.apiLiteral + ";"), 1u);
    EXPECT_EQ(count(page, c.href), 1u);
    EXPECT_EQ(count(page, "</script>"), 1u);
  }
}

TEST(Page, IsTheTemplateFilledFromTheCloudSetting) {
  EXPECT_EQ(Page(), RenderPage(config::Cloud()));
  EXPECT_EQ(&Page(), &Page());  // rendered once
}

TEST(Page, IsOneSelfContainedChineseDocument) {
  const std::string page(IndexHTML());
  EXPECT_TRUE(validUTF8(page));
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>珀岚 - 桌面助手</title>"), std::string::npos);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  // Every address in the markup is local, except the website link.
  std::regex attr(R"re((src|href)="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attr); it != std::sregex_iterator();
       ++it) {
    const std::string value = (*it)[2];
    EXPECT_TRUE(value == "#" || value == "__POLANVIK_WEBSITE__" ||
                (value.size() > 1 && value[0] == '/' && value[1] != '/'))
        << value;
  }
}

}  // namespace
}  // namespace polanvik::display
