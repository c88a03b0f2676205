/*
 * Encodes and decodes the phone protocol's JSON messages and payloads. DecodeMessage splits a
 * frame into its type and raw payload; each decodePayload overload resets its record and fills it
 * through a table of key-to-member bindings, where keys match exactly first and then regardless of
 * case, null leaves a member unchanged, and a value of the wrong kind fails the whole decode. Both
 * entry points first walk the whole value through checkValue, refusing non-finite floats and
 * nesting beyond kMaxDepth. The ToJSON overloads write the reverse, leaving out some empty
 * strings, and FormatValue renders a value as text for logs.
 */
#include "phone/protocol.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

namespace polanvik::phone {
namespace {

// Nesting beyond this is refused, so that walking a hostile message cannot
// exhaust even a small thread stack.
constexpr int kMaxDepth = json::kMaxDepth;

// Kind names used in decode error messages; all three numeric kinds read as "number".
const char* kindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return "number";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Example: a string where the slide command's index belongs gives "json: cannot unmarshal string
// into field index of type int64".
Error kindError(const json::Value& v, std::string_view key, std::string_view want) {
  return Error::Format("json: cannot unmarshal {} into field {} of type {}", kindName(v), key,
                       want);
}

// Rejects numbers outside the range of a double and excessive nesting.
Error checkValue(const json::Value& v, int depth) {
  // Depth counts containers from the top value at 0, so a value nested more than kMaxDepth levels
  // down is refused before any member is written.
  if (depth > kMaxDepth) return Error("json: exceeded max depth");
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    return Error("json: number out of range");
  }
  if (v.is_structured()) {
    // Arrays and objects are walked element by element, including keys that no member is bound to.
    for (const auto& e : v) {
      if (auto err = checkValue(e, depth + 1)) return err;
    }
  }
  return {};
}

// Member bindings of one record: how each JSON key reads and writes.
using Slot = std::variant<std::string*, int64_t*, double*, bool*, SyncState*>;
// One binding of a JSON key to a member pointer; the pointer's type held in Slot picks how
// readField converts the value.
struct Field {
  std::string_view key;
  Slot slot;
};

Error readInt(const json::Value& v, std::string_view key, int64_t& out) {
  // Unsigned values above INT64_MAX, e.g. 9223372036854775808, are refused rather than wrapped to
  // a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::Format("json: number {} overflows field {}", u, key);
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_float()) {
    // 3.0 reads as 3; 2.5, or anything beyond 64 bits, is refused.
    double d = v.get<double>();
    // The bounds are -2^63 and 2^63, both exact doubles; 2^63 itself is excluded because it does
    // not fit int64, so the cast below stays in range. 1e19 and 2.5 are refused, 4.0 gives 4.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return Error::Format("json: cannot unmarshal number {} into field {} of type int64",
                           FormatValue(v), key);
    }
    out = static_cast<int64_t>(d);
    return {};
  }
  return kindError(v, key, "int64");
}

Error decodeObject(const json::Value& v, const std::vector<Field>& fields);

Error readField(const json::Value& v, const Field& f) {
  if (v.is_null()) return {};  // null leaves the member as it is
  // The alternative held by the slot selects the branch at compile time; each branch checks the
  // JSON kind before writing, so a failed read leaves the member untouched.
  return std::visit(
      [&](auto* p) -> Error {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return kindError(v, f.key, "string");
          *p = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return readInt(v, f.key, *p);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!v.is_number()) return kindError(v, f.key, "float64");
          *p = v.get<double>();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return kindError(v, f.key, "bool");
          *p = v.get<bool>();
        } else {
          // The only remaining alternative is SyncState*, decoded as a nested record through its
          // own decodePayload, which resets it first.
          return decodePayload(v, *p);
        }
        return {};
      },
      f.slot);
}

// An exact key match is preferred; only if none exists is a same-length, case-insensitive match
// taken, so "X" fills x of a laser move.
const Field* matchField(const std::vector<Field>& fields, const std::string& key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (f.key.size() == key.size() && strncasecmp(f.key.data(), key.data(), key.size()) == 0) {
      return &f;
    }
  }
  return nullptr;
}

// Every key of the object in turn goes to its member, so a later spelling of
// the same key wins, and a wrong kind anywhere is an error.
Error decodeObject(const json::Value& v, const std::vector<Field>& fields) {
  // A null payload leaves the reset record as it is, with no error.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error::Format("json: cannot unmarshal {} into a payload object", kindName(v));
  }
  // The whole object is checked before any member is written.
  if (auto err = checkValue(v, 0)) return err;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field* f = matchField(fields, it.key());
    // Keys that match no member are ignored.
    if (!f) continue;
    if (auto err = readField(it.value(), *f)) return err;
  }
  return {};
}

template <typename T>
Error decodeInto(const json::Value& v, T& out, std::vector<Field> (*bind)(T&)) {
  // The record is reset first, so members whose keys are absent or null hold a fresh record's
  // defaults, not earlier values.
  out = T{};
  return decodeObject(v, bind(out));
}

// The binding tables give each record's JSON key spellings, the same ones the matching ToJSON
// writes.
std::vector<Field> bindSync(SyncState& s) {
  return {{"currentSlide", &s.CurrentSlide},
          {"totalSlides", &s.TotalSlides},
          {"slideDirection", &s.SlideDirection},
          {"laserX", &s.LaserX},
          {"laserY", &s.LaserY},
          {"laserActive", &s.LaserActive},
          {"phoneConnected", &s.PhoneConnected},
          {"hasPPT", &s.HasPPT},
          {"timestamp", &s.Timestamp}};
}
std::vector<Field> bindJoin(JoinPayload& p) { return {{"code", &p.Code}}; }
std::vector<Field> bindJoined(JoinedPayload& p) {
  return {
      {"success", &p.Success}, {"roomCode", &p.RoomCode}, {"state", &p.State}, {"error", &p.Error}};
}
std::vector<Field> bindError(ErrorPayload& p) {
  return {{"code", &p.Code}, {"message", &p.Message}};
}
std::vector<Field> bindSlideCmd(SlideCmdPayload& p) {
  return {{"action", &p.Action}, {"index", &p.Index}};
}
std::vector<Field> bindSlideUpdate(SlideUpdatePayload& p) {
  return {{"currentSlide", &p.CurrentSlide},
          {"totalSlides", &p.TotalSlides},
          {"direction", &p.Direction},
          {"title", &p.Title},
          {"notes", &p.Notes},
          {"hasPPT", &p.HasPPT}};
}
std::vector<Field> bindLaserMove(LaserMovePayload& p) { return {{"x", &p.X}, {"y", &p.Y}}; }
std::vector<Field> bindLaserActive(LaserActivePayload& p) {
  return {{"active", &p.Active}, {"color", &p.Color}};
}

// Empty strings are left out of the object entirely, so a decoder sees the key absent.
void putIfSet(json::Value& obj, const char* key, const std::string& s) {
  if (!s.empty()) obj[key] = s;
}

// A number in the plain log form: shortest digits, exponent form below 1e-4
// and from 1e6 ("1e+06").
std::string formatFloat(double d) {
  // Zero is handled apart so negative zero prints as -0.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // to_chars with no precision yields the shortest digits that read back to the same double, e.g.
  // 0.5 gives 5e-01.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // The exponent is parsed from the text after e: 1234567 gives 1.234567e+06, exponent 6, returned
  // as is; 0.5 gives -1 and is printed fixed as 0.5.
  int exp = std::stoi(sci.substr(sci.find('e') + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Renders a value for logs: null as <nil>, strings unquoted, arrays space-separated in brackets,
// objects as map[key:value ...].
void formatInto(std::string& out, const json::Value& v, int depth) {
  // Past kMaxDepth the rest of a branch is written as ..., so logging a deep value stops
  // recursing.
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      return;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      // Integers are printed through double as well, so 1000000 logs as 1e+06 and integers beyond
      // 2^53 can lose digits.
      out += formatFloat(v.get<double>());
      return;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        formatInto(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::object: {
      // Keys are printed sorted and without repeats, e.g. map[x:0.5 y:0.25], whatever order the
      // object holds them in.
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      out += "map[";
      bool first = true;
      for (const auto& k : keys) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        formatInto(out, v.at(k), depth + 1);
      }
      out += ']';
      return;
    }
    default:
      out += "?";
      return;
  }
}

}  // namespace

// Wall-clock milliseconds since the Unix epoch.
int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Starts at slide 0 moving forward with the laser centred; members not set here keep their
// declared defaults.
SyncState NewSyncState(int64_t totalSlides, int64_t timestampMs) {
  SyncState s;
  s.CurrentSlide = 0;
  s.TotalSlides = totalSlides;
  s.SlideDirection = 1;
  s.LaserX = 0.5;
  s.LaserY = 0.5;
  s.Timestamp = timestampMs;
  return s;
}

json::Value ToJSON(const SyncState& s) {
  json::Value o = json::Value::object();
  o["currentSlide"] = s.CurrentSlide;
  o["totalSlides"] = s.TotalSlides;
  o["slideDirection"] = s.SlideDirection;
  o["laserX"] = s.LaserX;
  o["laserY"] = s.LaserY;
  o["laserActive"] = s.LaserActive;
  o["phoneConnected"] = s.PhoneConnected;
  o["hasPPT"] = s.HasPPT;
  o["timestamp"] = s.Timestamp;
  return o;
}

json::Value ToJSON(const JoinPayload& p) {
  json::Value o = json::Value::object();
  o["code"] = p.Code;
  return o;
}

// state is always written, roomCode and error only when non-empty.
json::Value ToJSON(const JoinedPayload& p) {
  json::Value o = json::Value::object();
  o["success"] = p.Success;
  putIfSet(o, "roomCode", p.RoomCode);
  o["state"] = ToJSON(p.State);
  putIfSet(o, "error", p.Error);
  return o;
}

json::Value ToJSON(const ErrorPayload& p) {
  json::Value o = json::Value::object();
  o["code"] = p.Code;
  o["message"] = p.Message;
  return o;
}

json::Value ToJSON(const SlideCmdPayload& p) {
  json::Value o = json::Value::object();
  o["action"] = p.Action;
  // index is written only when non-zero, so a goto to slide 0 goes out with no index key.
  if (p.Index != 0) o["index"] = p.Index;
  return o;
}

json::Value ToJSON(const SlideUpdatePayload& p) {
  json::Value o = json::Value::object();
  o["currentSlide"] = p.CurrentSlide;
  o["totalSlides"] = p.TotalSlides;
  o["direction"] = p.Direction;
  putIfSet(o, "title", p.Title);
  putIfSet(o, "notes", p.Notes);
  o["hasPPT"] = p.HasPPT;
  return o;
}

json::Value ToJSON(const LaserMovePayload& p) {
  json::Value o = json::Value::object();
  o["x"] = p.X;
  o["y"] = p.Y;
  return o;
}

json::Value ToJSON(const LaserActivePayload& p) {
  json::Value o = json::Value::object();
  o["active"] = p.Active;
  putIfSet(o, "color", p.Color);
  return o;
}

Result<std::string> EncodeMessage(const Message& m) {
  json::Value o = json::Value::object();
  o["type"] = m.Type;
  // A null payload leaves the key out, which is how EncodeMessage(type) sends a bare message such
  // as pong.
  if (!m.Payload.is_null()) o["payload"] = m.Payload;
  return json::Marshal(o);
}

Result<std::string> EncodeMessage(std::string_view type) {
  return EncodeMessage(Message{std::string(type), nullptr});
}

Result<Message> DecodeMessage(std::string_view frame) {
  auto parsed = json::Parse(frame);
  if (!parsed) return parsed.error();
  const json::Value& v = *parsed;
  Message m;
  // A frame of JSON null gives a Message with empty type and null payload, not an error.
  if (v.is_null()) return m;
  if (!v.is_object()) {
    return Error::Format("json: cannot unmarshal {} into a message object", kindName(v));
  }
  // The payload is validated here along with the rest of the frame, though it is kept undecoded.
  if (auto err = checkValue(v, 0)) return err;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    // Keys match regardless of case, so "Type" and "TYPE" both count as type; when several
    // spellings appear, the one visited last wins.
    bool isType = k == "type" || (k.size() == 4 && strncasecmp(k.data(), "type", 4) == 0);
    bool isPayload = k == "payload" || (k.size() == 7 && strncasecmp(k.data(), "payload", 7) == 0);
    if (isType) {
      // A null type is skipped and keeps any type already read.
      if (it->is_null()) continue;
      if (!it->is_string()) return kindError(*it, "type", "string");
      m.Type = it->get<std::string>();
    } else if (isPayload) {
      // The payload is copied raw; the route's handler decodes it into its own record.
      m.Payload = *it;
    }
  }
  return m;
}

// Each overload pairs its record type with its binding table; on error the record can be partly
// filled, since members are written as their keys are read.
Error decodePayload(const json::Value& payload, SyncState& out) {
  return decodeInto(payload, out, &bindSync);
}
Error decodePayload(const json::Value& payload, JoinPayload& out) {
  return decodeInto(payload, out, &bindJoin);
}
Error decodePayload(const json::Value& payload, JoinedPayload& out) {
  return decodeInto(payload, out, &bindJoined);
}
Error decodePayload(const json::Value& payload, ErrorPayload& out) {
  return decodeInto(payload, out, &bindError);
}
Error decodePayload(const json::Value& payload, SlideCmdPayload& out) {
  return decodeInto(payload, out, &bindSlideCmd);
}
Error decodePayload(const json::Value& payload, SlideUpdatePayload& out) {
  return decodeInto(payload, out, &bindSlideUpdate);
}
Error decodePayload(const json::Value& payload, LaserMovePayload& out) {
  return decodeInto(payload, out, &bindLaserMove);
}
Error decodePayload(const json::Value& payload, LaserActivePayload& out) {
  return decodeInto(payload, out, &bindLaserActive);
}

// Entry point for log output; depth starts at 0 as in checkValue.
std::string FormatValue(const json::Value& v) {
  std::string out;
  formatInto(out, v, 0);
  return out;
}

}  // namespace polanvik::phone
