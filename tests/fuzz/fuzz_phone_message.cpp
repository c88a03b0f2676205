// A phone's frame through the envelope decoder and every payload decoder, as
// both transports read it, plus the log form. A payload that decodes must
// survive writing and reading again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "phone/protocol.h"

using namespace polanvik;
using namespace polanvik::phone;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Tries `payload` as type P. Payloads that P's decoder rejects (decodePayload returns an error)
// are skipped; the others must encode, decode as a message and decode as P again to equal fields.
template <typename P>
void roundTrip(const json::Value& payload, bool (*same)(const P&, const P&)) {
  P p;
  if (decodePayload(payload, p)) return;
  // The type string "t" is arbitrary; only the payload is compared after the round trip.
  auto text = EncodeMessage("t", p);
  check(static_cast<bool>(text));
  auto again = DecodeMessage(*text);
  check(static_cast<bool>(again));
  P q;
  // Decoding the re-read payload must succeed, since it came from our own encoder.
  check(!decodePayload(again->Payload, q));
  check(same(p, q));
}

bool sameJoin(const JoinPayload& a, const JoinPayload& b) { return a.Code == b.Code; }
bool sameError(const ErrorPayload& a, const ErrorPayload& b) {
  return a.Code == b.Code && a.Message == b.Message;
}
bool sameSlideCmd(const SlideCmdPayload& a, const SlideCmdPayload& b) {
  return a.Action == b.Action && a.Index == b.Index;
}
bool sameSlideUpdate(const SlideUpdatePayload& a, const SlideUpdatePayload& b) {
  return a.CurrentSlide == b.CurrentSlide && a.TotalSlides == b.TotalSlides &&
         a.Direction == b.Direction && a.Title == b.Title && a.Notes == b.Notes &&
         a.HasPPT == b.HasPPT;
}
bool sameLaserMove(const LaserMovePayload& a, const LaserMovePayload& b) {
  return a.X == b.X && a.Y == b.Y;
}
bool sameLaserActive(const LaserActivePayload& a, const LaserActivePayload& b) {
  return a.Active == b.Active && a.Color == b.Color;
}
bool sameJoined(const JoinedPayload& a, const JoinedPayload& b) {
  return a.Success == b.Success && a.RoomCode == b.RoomCode && a.State == b.State &&
         a.Error == b.Error;
}
// SyncState has its own operator==, so all of its compared fields are checked at once.
bool sameSync(const SyncState& a, const SyncState& b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input without a valid envelope is dropped; every remaining frame goes through each payload
  // type below.
  auto msg = DecodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  // What the log line of an unknown or malformed message prints.
  (void)FormatValue(msg->Payload);
  // Each decoder sees the same payload, so a frame that fits several types is checked against each
  // of them.
  roundTrip<JoinPayload>(msg->Payload, sameJoin);
  roundTrip<JoinedPayload>(msg->Payload, sameJoined);
  roundTrip<ErrorPayload>(msg->Payload, sameError);
  roundTrip<SlideCmdPayload>(msg->Payload, sameSlideCmd);
  roundTrip<SlideUpdatePayload>(msg->Payload, sameSlideUpdate);
  roundTrip<LaserMovePayload>(msg->Payload, sameLaserMove);
  roundTrip<LaserActivePayload>(msg->Payload, sameLaserActive);
  roundTrip<SyncState>(msg->Payload, sameSync);
  return 0;
}
