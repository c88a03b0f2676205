/*
 * Tests the two embedded HTML pages and what is derived from them. The index template has
 * placeholders that RenderPage fills from the cloud endpoints, escaped one way for a script string
 * and another way for an attribute. Page keeps one rendering of the configured cloud setting. The
 * remote page must load nothing from elsewhere. RemotePolicy builds its Content-Security-Policy,
 * which the test compares with SHA-256 hashes of the page's single inline script and style block,
 * computed here as a browser would. GenerateRemoteURL puts the code in the URL fragment.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <string>
#include <vector>

#include "config/cloud.h"
#include "display/display.h"

namespace polanvik::display {
namespace {

// Counts overlapping matches, since each search resumes one past the previous hit: "aa" in "aaa"
// counts 2.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The lead byte sets the sequence length: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx
// is 4; anything else, such as a stray continuation byte, fails.
bool validUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    // A sequence cut off by the end of the string also fails.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += len;
  }
  return true;
}

TEST(RenderPage, FillsTheCloudAddressesOnce) {
  const std::string tmpl(IndexHTML());
  // Each placeholder must occur exactly once, so one replacement per slot accounts for all of
  // them; the API one includes its quotes.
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
    // No placeholder of any kind may survive rendering.
    EXPECT_EQ(count(page, "__POLANVIK_"), 0u);
    EXPECT_EQ(count(page, "const API_BASE = " + c.apiLiteral + ";"), 1u);
    EXPECT_EQ(count(page, c.href), 1u);
    // Only the template's own closing tag remains, so the host text added none.
    EXPECT_EQ(count(page, "</script>"), 1u);
  }
}

TEST(Page, IsTheTemplateFilledFromTheCloudSetting) {
  // Page must equal a fresh rendering of config::Cloud() and return the same object on every call.
  EXPECT_EQ(Page(), RenderPage(config::Cloud()));
  EXPECT_EQ(&Page(), &Page());  // rendered once
}

TEST(Page, IsOneSelfContainedChineseDocument) {
  const std::string page(IndexHTML());
  EXPECT_TRUE(validUTF8(page));
  // rfind anchored at 0 checks that the document starts with the doctype.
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

namespace polanvik::display {
namespace {

// The CSP hash source of the body between `open` and `close`, as a browser computes it.
std::string hashOf(const std::string& doc, const std::string& open, const std::string& close) {
  // The hash covers only the bytes between the first `open` and the first `close` after it, with
  // the tags excluded.
  auto start = doc.find(open);
  auto end = doc.find(close, start);
  std::string body = doc.substr(start + open.size(), end - start - open.size());
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  // A 32-byte digest base64-encodes to 44 characters plus the terminating NUL that EVP_EncodeBlock
  // writes, which fits in 64.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return reinterpret_cast<char*>(b64);
}

TEST(RemotePage, IsOneSelfContainedDocumentThatLoadsNothing) {
  const std::string page(RemoteHTML());
  EXPECT_TRUE(validUTF8(page));
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\""), std::string::npos);
  // A single script and a single style block mean the two hashes in the policy cover all inline
  // code.
  EXPECT_EQ(count(page, "<script>"), 1u);
  EXPECT_EQ(count(page, "</script>"), 1u);
  EXPECT_EQ(count(page, "<style>"), 1u);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  // Inline style attributes would need a weaker policy.
  EXPECT_EQ(page.find(" style="), std::string::npos);
  // Every src, href or action must be the empty data URL, so the markup names no address at all.
  std::regex attr(R"re((src|href|action)="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attr); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[2], "data:,") << (*it)[0];
  }
  // The stage view (pictures, browsing, blank, the talk clock) made it larger; still one page.
  EXPECT_LT(page.size(), 64u * 1024);
}

TEST(RemotePage, AddressCarriesTheCodeInTheFragment) {
  // The code follows `#`, after the /remote path on the given address and port.
  EXPECT_EQ(GenerateRemoteURL("192.168.1.20", 18421, "012345"),
            "http://192.168.1.20:18421/remote#012345");
}

TEST(RemotePage, PolicyAllowsOnlyTheInlineStyleAndScriptAndThisHostsSocket) {
  const std::string page(RemoteHTML());
  struct Case {
    std::string host, connect, media, img;
  };
  // For a host name or IPv4 host with a port, the policy names that host for the socket, the stage
  // path and the video; for a bracketed IPv6 host it uses 'self' instead.
  const std::vector<Case> cases = {
      {"192.168.1.20:18421",
       "connect-src ws://192.168.1.20:18421 http://192.168.1.20:18421/api/stage/;",
       "; media-src http://192.168.1.20:18421/remote/awake.mp4;",
       "; img-src data: blob: http://192.168.1.20:18421/api/stage/;"},
      {"localhost:80", "connect-src ws://localhost:80 http://localhost:80/api/stage/;",
       "; media-src http://localhost:80/remote/awake.mp4;",
       "; img-src data: blob: http://localhost:80/api/stage/;"},
      {"[fe80::1]:18421", "connect-src 'self';", "; media-src 'self';",
       "; img-src data: blob: 'self';"},
  };
  // The policy must hold these two hash sources verbatim, so any edit to the inline script or
  // style changes what RemotePolicy must emit.
  const std::string hashes = "script-src 'sha256-" + hashOf(page, "<script>", "</script>") +
                             "'; style-src 'sha256-" + hashOf(page, "<style>", "</style>") + "';";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string policy = RemotePolicy(c.host);
    // Everything not listed is denied by default-src 'none', which must come first.
    EXPECT_EQ(policy.rfind("default-src 'none'; ", 0), 0u) << policy;
    EXPECT_NE(policy.find(c.connect), std::string::npos) << policy;
    EXPECT_NE(policy.find("base-uri 'none'"), std::string::npos);
    EXPECT_NE(policy.find("form-action 'none'"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    // Matching bare "unsafe" rejects any unsafe- keyword.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_NE(policy.find(c.media), std::string::npos) << policy;
    EXPECT_NE(policy.find(c.img), std::string::npos) << policy;
    // Over http only the awake video and the slide pictures, nothing else of the host.
    for (size_t at = policy.find("http"); at != std::string::npos;
         at = policy.find("http", at + 1)) {
      // A source runs from "http" to the next space or semicolon.
      std::string source = policy.substr(at, policy.find_first_of(" ;", at) - at);
      EXPECT_TRUE(source.ends_with("/remote/awake.mp4") || source.ends_with("/api/stage/"))
          << source;
    }
    EXPECT_NE(policy.find(hashes), std::string::npos) << policy;
  }
}

}  // namespace
}  // namespace polanvik::display
