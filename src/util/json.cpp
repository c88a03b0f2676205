/*
 * Serializes JSON values for the wire and reads JSON text into them. Marshal walks a value
 * recursively through `write`, which hands strings to writeString and doubles to writeDouble; both
 * append to one output buffer. Parse runs the cheap `tooDeep` scan before the library parser, so
 * deep text is refused without recursing through it. FindKey looks up object members for decoders
 * that match keys ignoring case. Nothing here keeps state between calls.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <strings.h>

namespace polanvik::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // Each accepted lead byte must be followed by its continuation bytes. 0xC0, 0xC1 and 0xF5 and
  // above are never valid leads, and a sequence that runs past the end of the text counts as
  // invalid.
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xF0 && c1 < 0x90) return 0;
    // Beyond U+10FFFF.
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  // Invalid bytes are replaced one at a time. A three-byte sequence cut short after E2 82 yields
  // one U+FFFD for E2 and then another for 82, because 82 alone is not a lead byte.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaping these keeps the output from closing a script element or starting markup when a
        // page embeds it.
        case '<': case '>': case '&': writeUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) writeUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two code points differ only in the low bit of their last byte (A8 or A9), and that bit
      // picks 2028 or 2029.
      writeUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Error writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return Error::Format("json: unsupported value: {}", d);
  double a = std::fabs(d);
  // Scientific form is used only below 1e-6 and from 1e21; zero stays fixed. With no precision
  // given, to_chars writes the shortest text that reads back to the same double, so 1.0 becomes
  // "1".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7, the shortest exponent form.
    size_t n = text.size();
    // Only a negative exponent with a leading zero is trimmed. "1.5e-07" has 'e' four places from
    // the end, so the zero is dropped; "1e-100" and "1e+21" are left as they are.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return {};
}

// Whether arrays and objects nest deeper than kMaxDepth anywhere in the text;
// brackets inside strings do not count. Invalid text is left to the parser.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string and a bracket written as \[ is
      // never counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // A closer without a matching opener only lowers the count; the parser rejects such text
      // afterwards.
      --depth;
    }
  }
  return false;
}

Error write(std::string& out, const Value& v, int depth) {
  // The root is at depth 0 and each array element or object member is one deeper, so the limit
  // applies to every value, scalars included.
  if (depth > kMaxDepth) return Error("json: exceeded max depth");
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return {};
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return {};
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return {};
    case Value::value_t::number_float: return writeDouble(out, v.get<double>());
    case Value::value_t::string: writeString(out, v.get_ref<const std::string&>()); return {};
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // The first error stops the walk, and the partial output is discarded by Marshal.
        if (auto err = write(out, e, depth + 1)) return err;
      }
      out += ']';
      return {};
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        writeString(out, it.key());
        out += ':';
        if (auto err = write(out, it.value(), depth + 1)) return err;
      }
      out += '}';
      return {};
    }
    default: return Error("json: unsupported value");
  }
}

}  // namespace

Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto err = write(out, v, 0)) return err;
  return out;
}

Result<Value> Parse(std::string_view text) {
  if (tooDeep(text)) return Error("json: exceeded max depth");
  try {
    // Library parse errors are exceptions, turned here into an Error that carries the parser's
    // message.
    return Value::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

const Value* FindKey(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact key is looked up first, so an object holding both "Code" and "code" gives the
  // spelling that was asked for.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Lengths are compared first so a prefix never matches; after that, each of the keys is
    // compared ignoring letter case.
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &it.value();
  }
  return nullptr;
}

}  // namespace polanvik::json
