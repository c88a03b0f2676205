#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/error.h"

namespace polanvik::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that Parse accepts and Marshal writes.
// No message comes near it, and every walk over a value (copying, checking,
// writing, log formatting) recurses once per level: this keeps them all well
// inside the smallest thread stack (512 KiB on macOS).
inline constexpr int kMaxDepth = 64;

// The one JSON writer for every wire message and API reply: compact, keys in
// insertion order, "<", ">" and "&" (and U+2028/U+2029) escaped as \u003c..., invalid
// UTF-8 replaced by U+FFFD, doubles in their shortest round-trip form (1 not 1.0,
// 1e-7 not 1e-07, exponent form below 1e-6 and from 1e21). NaN and infinities
// cannot be written.
Result<std::string> Marshal(const Value& v);

// Parses text; an error carries the parser's message. Text nested deeper
// than kMaxDepth is refused before it is parsed.
Result<Value> Parse(std::string_view text);

// Member of an object by key, the exact spelling preferred, else the first key
// equal ignoring ASCII letter case. nullptr when absent or when `obj` is no object.
const Value* FindKey(const Value& obj, std::string_view key);

}  // namespace polanvik::json
