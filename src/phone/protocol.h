#pragma once

// The JSON messages that phones, the desktop and the cloud relay exchange. Both
// transports (the local WebSocket and the relay client) use these records and
// functions as they are. No Beast in here: the relay client includes it too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace polanvik::phone {

// Incoming messages above this size end the session (phone messages are tiny).
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

// Message types, compared byte for byte.
inline constexpr std::string_view kTypeJoin = "join";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeJoined = "joined";
inline constexpr std::string_view kTypeSlideCmd = "slide_cmd";
inline constexpr std::string_view kTypeLaserMove = "laser_move";
inline constexpr std::string_view kTypeLaserActive = "laser_active";
inline constexpr std::string_view kTypeSlideUpdate = "slide_update";
inline constexpr std::string_view kTypeDisconnected = "disconnected";
// A phone asks for the full state; only it gets the answer, nothing moves.
inline constexpr std::string_view kTypeStateRequest = "state_request";
// To a web remote that asked for it ("client=web" in its query): another phone
// took the slot.
inline constexpr std::string_view kTypeDisplaced = "displaced";
inline constexpr std::string_view kClientWeb = "web";
// Only to a joined LAN session that sent "stage_hello": its picture token and
// what pictures exist; "blank" asks for a black or white screen.
inline constexpr std::string_view kTypeStageHello = "stage_hello";
inline constexpr std::string_view kTypeStage = "stage";
inline constexpr std::string_view kTypeBlank = "blank";
inline constexpr std::string_view kTypeStageError = "stage_error";

inline constexpr std::string_view kErrMissingCode = "MISSING_CODE";
inline constexpr std::string_view kErrMissingCodeMessage = "Room code is required";
inline constexpr std::string_view kErrInvalidRoom = "Room code is invalid or expired";

// The room's synchronised state. Slides are counted from 0.
struct SyncState {
  int64_t CurrentSlide = 0;
  int64_t TotalSlides = 0;
  int64_t SlideDirection = 0;  // 1 forward, -1 back
  double LaserX = 0;
  double LaserY = 0;
  bool LaserActive = false;
  bool PhoneConnected = false;
  bool HasPPT = false;
  int64_t Timestamp = 0;  // ms since the Unix epoch of the last change

  bool operator==(const SyncState&) const = default;
};

// Milliseconds since the Unix epoch, truncated.
int64_t NowMillis();

// A fresh state: slide 0 of totalSlides, direction 1, laser centred and off,
// stamped with timestampMs.
SyncState NewSyncState(int64_t totalSlides, int64_t timestampMs = NowMillis());

struct JoinPayload {
  std::string Code;
};

struct JoinedPayload {
  bool Success = false;
  std::string RoomCode;  // omitted when empty
  SyncState State;       // always written
  std::string Error;     // omitted when empty
};

struct ErrorPayload {
  std::string Code;
  std::string Message;
};

struct SlideCmdPayload {
  std::string Action;  // "next", "prev" or "goto"
  int64_t Index = 0;   // target of "goto"; omitted when 0
};

struct SlideUpdatePayload {
  int64_t CurrentSlide = 0;
  int64_t TotalSlides = 0;
  int64_t Direction = 0;
  std::string Title;  // omitted when empty
  std::string Notes;  // omitted when empty
  bool HasPPT = false;
};

struct LaserMovePayload {
  double X = 0;
  double Y = 0;
};

struct LaserActivePayload {
  bool Active = false;
  std::string Color;  // omitted when empty
};

// The envelope. A null Payload means "no payload": it is left out on writing,
// and is what an absent or null "payload" reads as.
struct Message {
  std::string Type;
  json::Value Payload;
};

// Each record as a JSON object, keys in wire order, omission rules applied.
json::Value ToJSON(const SyncState& s);
json::Value ToJSON(const JoinPayload& p);
json::Value ToJSON(const JoinedPayload& p);
json::Value ToJSON(const ErrorPayload& p);
json::Value ToJSON(const SlideCmdPayload& p);
json::Value ToJSON(const SlideUpdatePayload& p);
json::Value ToJSON(const LaserMovePayload& p);
json::Value ToJSON(const LaserActivePayload& p);

// The envelope as JSON text through the one JSON writer.
Result<std::string> EncodeMessage(const Message& m);
// A message without payload ("pong"): the envelope with "type" alone.
Result<std::string> EncodeMessage(std::string_view type);
template <typename P>
Result<std::string> EncodeMessage(std::string_view type, const P& payload) {
  return EncodeMessage(Message{std::string(type), ToJSON(payload)});
}

// Parses one frame into the envelope; the payload stays generic. Fails on
// invalid JSON, a top level that is not an object (null reads as an empty
// message), or a "type" that is not a string. Keys ignore letter case.
Result<Message> DecodeMessage(std::string_view frame);

// Converts a generic payload into a record that starts out all zero. Keys
// ignore letter case (exact spelling preferred), unknown keys are skipped,
// null values leave the member zero. A value of the wrong JSON kind, a payload
// that is not an object (or null), or a fraction where an integer belongs is
// an error; integral numbers written with a fraction part (3.0) are accepted.
Error decodePayload(const json::Value& payload, SyncState& out);
Error decodePayload(const json::Value& payload, JoinPayload& out);
Error decodePayload(const json::Value& payload, JoinedPayload& out);
Error decodePayload(const json::Value& payload, ErrorPayload& out);
Error decodePayload(const json::Value& payload, SlideCmdPayload& out);
Error decodePayload(const json::Value& payload, SlideUpdatePayload& out);
Error decodePayload(const json::Value& payload, LaserMovePayload& out);
Error decodePayload(const json::Value& payload, LaserActivePayload& out);

// A generic value in the plain text form used in log lines: <nil>, true,
// 0.5, 1e+06, text unquoted, [a b], map[k:v] with keys sorted.
std::string FormatValue(const json::Value& v);

}  // namespace polanvik::phone
