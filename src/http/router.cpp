/*
 * Decodes the query and headers of a parsed Request, builds plain responses, and holds the route
 * tables the server consults. Find tries an exact route first, then the longest registered prefix.
 * CleanPath gives the canonical path that Resolve compares a request's path against before any
 * route is looked up. order_ lists each registered path once, in the order it was first
 * registered, even after its handler is replaced.
 */
#include <strings.h>

#include "http/http.h"

namespace polanvik::http {
namespace {

// -1 marks a non-hex character; callers check both digits before combining them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, "%XX" a byte; a malformed escape
// is kept as it stands.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // The bound check keeps both digits inside the string: "%41" becomes 4*16+1 = 65, 'A', while
      // a trailing "%4" or "%zz" is copied as it stands.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Together with the loop's ++i this steps past all three characters of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  // Comparing lengths first skips strcasecmp for names that cannot match; with duplicate headers
  // the first one wins.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::string Request::Query(const std::string& key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    // A pair without "=" has an empty value, so for "a&b=1" Query("a") returns "". Keys are
    // decoded before comparing, so "a%62=1" matches key "ab".
    size_t amp = q.find_first_of("&");
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (queryUnescape(k) == key) return queryUnescape(v);
  }
  return {};
}

Response Response::Make(unsigned status, std::string contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

void Router::Handle(const std::string& path, Handler handler) {
  // A path is appended to order_ only the first time; Handle and HandleTakeover share routes_, so
  // registering the other kind replaces the route in place.
  if (!routes_.count(path)) order_.push_back(path);
  routes_[path] = Route{std::move(handler), nullptr};
}

void Router::HandleTakeover(const std::string& path, TakeoverHandler handler) {
  if (!routes_.count(path)) order_.push_back(path);
  routes_[path] = Route{nullptr, std::move(handler)};
}

void Router::HandlePrefix(const std::string& prefix, Handler handler) {
  if (!prefixes_.count(prefix)) order_.push_back(prefix);
  prefixes_[prefix] = Route{std::move(handler), nullptr};
}

const Router::Route* Router::Find(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  const Route* found = nullptr;
  size_t longest = 0;
  for (const auto& [prefix, route] : prefixes_) {
    // The path must be strictly longer than the prefix: "/remote/" itself does not match prefix
    // "/remote/", but "/remote/x" does. With "/a/" and "/a/b/" both registered, "/a/b/c" picks
    // "/a/b/".
    if (prefix.size() > longest && path.size() > prefix.size() &&
        path.compare(0, prefix.size(), prefix) == 0) {
      found = &route;
      longest = prefix.size();
    }
  }
  return found;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view p = path;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    // Empty and "." segments vanish, and ".." at the root stays at the root: "/../x" cleans to
    // "/x".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // The trailing slash is kept only when the input ends in "/": "/a/./" gives "/a/", but "/a/b/.."
  // gives "/a".
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace polanvik::http
