/*
 * Pins down the phone protocol as bytes and values. It checks EncodeMessage's exact JSON for each
 * message type, and DecodeMessage splitting a frame into a type and a generic payload. It also
 * checks decodePayload turning that payload into a typed record, FormatValue's log rendering, and
 * the nesting limit shared by parsing, writing and formatting. Records decoded here are encoded
 * back with ToJSON and compared as text, so decoding and encoding are checked together. Depth
 * tests run on a 512 KiB stack, so deep input must be refused before that stack runs out.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "phone/protocol.h"

namespace polanvik::phone {
namespace {

// Records an encoding failure with its message and returns an empty string, so the comparison that
// follows fails too and value() of an error is never read.
std::string encoded(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : std::string();
}

TEST(ProtocolEncode, ExactBytesOfEveryMessage) {
  // Field order, as the encoded joined message below shows: current slide 3, total 12, direction
  // -1, laser x 0.25 and y 1, laser active, phone connected, hasPPT, then a millisecond timestamp.
  SyncState full{3, 12, -1, 0.25, 1, true, true, true, 1700000000123};
  struct Case {
    const char* name;
    Result<std::string> got;
    const char* want;
  };
  std::vector<Case> cases = {
      {"pong has no payload key", EncodeMessage(kTypePong), R"({"type":"pong"})"},
      {"join", EncodeMessage(kTypeJoin, JoinPayload{"012345"}),
       R"({"type":"join","payload":{"code":"012345"}})"},
      {"join with empty code still writes it", EncodeMessage(kTypeJoin, JoinPayload{}),
       R"({"type":"join","payload":{"code":""}})"},
      {"joined success", EncodeMessage(kTypeJoined, JoinedPayload{true, "000042", full, ""}),
       R"({"type":"joined","payload":{"success":true,"roomCode":"000042","state":{)"
       R"("currentSlide":3,"totalSlides":12,"slideDirection":-1,"laserX":0.25,"laserY":1,)"
       R"("laserActive":true,"phoneConnected":true,"hasPPT":true,"timestamp":1700000000123}}})"},
      {"joined failure: zero state, error, no roomCode",
       EncodeMessage(kTypeJoined, JoinedPayload{false, "", {}, std::string(kErrInvalidRoom)}),
       R"({"type":"joined","payload":{"success":false,"state":{"currentSlide":0,)"
       R"("totalSlides":0,"slideDirection":0,"laserX":0,"laserY":0,"laserActive":false,)"
       R"("phoneConnected":false,"hasPPT":false,"timestamp":0},)"
       R"("error":"Room code is invalid or expired"}})"},
      {"error",
       EncodeMessage(kTypeError, ErrorPayload{std::string(kErrMissingCode),
                                              std::string(kErrMissingCodeMessage)}),
       R"({"type":"error","payload":{"code":"MISSING_CODE","message":"Room code is required"}})"},
      {"slide_cmd goto", EncodeMessage(kTypeSlideCmd, SlideCmdPayload{"goto", 7}),
       R"({"type":"slide_cmd","payload":{"action":"goto","index":7}})"},
      {"slide_cmd index 0 omitted", EncodeMessage(kTypeSlideCmd, SlideCmdPayload{"next", 0}),
       R"({"type":"slide_cmd","payload":{"action":"next"}})"},
      {"short slide_update",
       EncodeMessage(kTypeSlideUpdate, SlideUpdatePayload{0, 10, 1, "", "", false}),
       R"({"type":"slide_update","payload":{"currentSlide":0,"totalSlides":10,)"
       R"("direction":1,"hasPPT":false}})"},
      {"full slide_update escapes like the wire wants",
       EncodeMessage(kTypeSlideUpdate,
                     SlideUpdatePayload{4, 20, -1, "Q&A <intro>", "说 \"hi\"\n", true}),
       R"({"type":"slide_update","payload":{"currentSlide":4,"totalSlides":20,"direction":-1,)"
       R"("title":"Q\u0026A \u003cintro\u003e","notes":"说 \"hi\"\n","hasPPT":true}})"},
      {"laser_move shortest doubles", EncodeMessage(kTypeLaserMove, LaserMovePayload{0.5, 1e-7}),
       R"({"type":"laser_move","payload":{"x":0.5,"y":1e-7}})"},
      {"laser_move zeros written", EncodeMessage(kTypeLaserMove, LaserMovePayload{}),
       R"({"type":"laser_move","payload":{"x":0,"y":0}})"},
      {"laser_active with colour",
       EncodeMessage(kTypeLaserActive, LaserActivePayload{true, "green"}),
       R"({"type":"laser_active","payload":{"active":true,"color":"green"}})"},
      {"laser_active off, no colour", EncodeMessage(kTypeLaserActive, LaserActivePayload{}),
       R"({"type":"laser_active","payload":{"active":false}})"},
      {"generic payload kept as given",
       EncodeMessage(Message{"disconnected", json::Value::parse(R"({"b":1,"a":[true]})")}),
       R"({"type":"disconnected","payload":{"b":1,"a":[true]}})"},
  };
  for (auto& c : cases) EXPECT_EQ(encoded(c.got), c.want) << c.name;
}

// NaN has no JSON form, so encoding returns an error instead of text.
TEST(ProtocolEncode, NonFiniteDoubleIsAnEncodingError) {
  auto r = EncodeMessage(kTypeLaserMove, LaserMovePayload{std::nan(""), 0});
  EXPECT_FALSE(r.ok());
}

TEST(ProtocolSyncState, NewSyncStateStartValues) {
  SyncState s = NewSyncState(10, 1234);
  EXPECT_EQ(s, (SyncState{0, 10, 1, 0.5, 0.5, false, false, false, 1234}));
  int64_t before = NowMillis();
  SyncState now = NewSyncState(3);
  EXPECT_GE(now.Timestamp, before);
  EXPECT_LE(now.Timestamp, NowMillis());
}

// Each frame must fail with a non-empty message. The type key matches in any case, so
// {"TYPE":false} fails for its kind, not its spelling, and 1e400 overflows a double.
TEST(ProtocolDecode, EnvelopeFailures) {
  struct Case {
    const char* frame;
    const char* why;
  };
  std::vector<Case> cases = {
      {"", "empty frame"},
      {"{", "truncated"},
      {"not json", "not json"},
      {"[1,2]", "array at the top"},
      {"42", "number at the top"},
      {"\"ping\"", "string at the top"},
      {"true", "boolean at the top"},
      {R"({"type":5})", "numeric type"},
      {R"({"type":{"x":1}})", "object type"},
      {R"({"TYPE":false})", "type key in capitals with a wrong kind"},
      {R"({"type":"ping"} x)", "trailing garbage"},
      {"{\"type\":\"\xff\"}", "invalid UTF-8"},
      {R"({"type":"ping","payload":1e400})", "number beyond a double"},
  };
  for (const auto& c : cases) {
    auto r = DecodeMessage(c.frame);
    EXPECT_FALSE(r.ok()) << c.why;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty()) << c.why;
    }
  }
}

// null, {} and a null type all give an empty type and a null payload. Keys match in any case, the
// type is not trimmed, a payload of any JSON kind is kept as given, and extra keys are ignored.
TEST(ProtocolDecode, EnvelopeAcceptance) {
  struct Case {
    const char* frame;
    const char* type;
    const char* payload;  // Marshal text of the generic payload
  };
  std::vector<Case> cases = {
      {R"({"type":"ping"})", "ping", "null"},
      {"null", "", "null"},
      {"{}", "", "null"},
      {R"({"type":null})", "", "null"},
      {R"({"TYPE":"slide_cmd","Payload":{"ACTION":"next"}})", "slide_cmd", R"({"ACTION":"next"})"},
      {R"({"type":"Ping "})", "Ping ", "null"},
      {R"({"type":"x","payload":[1,"a"],"extra":1})", "x", R"([1,"a"])"},
      {R"({"type":"x","payload":"text"})", "x", R"("text")"},
  };
  for (const auto& c : cases) {
    auto r = DecodeMessage(c.frame);
    ASSERT_TRUE(r.ok()) << c.frame << ": " << r.error().message();
    EXPECT_EQ(r->Type, c.type) << c.frame;
    EXPECT_EQ(json::Marshal(r->Payload).value(), c.payload) << c.frame;
  }
}

TEST(ProtocolDecode, DeepNestingIsRefusedNotCrashing) {
  // The 20,000 brackets still fit within the 64 KiB a phone message can hold, yet lie far past the
  // nesting limit.
  std::string deep =
      R"({"type":"x","payload":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_FALSE(DecodeMessage(deep).ok());
}

// One table for every payload conversion: the payload text, whether it is
// accepted and, when it is, the record it must give (as its encoding).
TEST(ProtocolDecode, PayloadConversions) {
  using Decoder = std::function<Result<std::string>(const json::Value&)>;
  // via copies record into a mutable lambda, so one record is reused across every call of that
  // decoder. Seeding it with values such as "stale" and 99 shows that decodePayload resets members
  // missing from the payload: the absent-payload row gets action "" with index 0 left out, not
  // data from the seed or from an earlier row. A truthy result from decodePayload is the error,
  // passed back as is; otherwise the record is re-encoded with ToJSON.
  auto via = [](auto record) -> Decoder {
    return [record](const json::Value& v) mutable -> Result<std::string> {
      if (auto err = decodePayload(v, record)) return err;
      return json::Marshal(ToJSON(record));
    };
  };
  Decoder slideCmd = via(SlideCmdPayload{"stale", 99});
  Decoder laserMove = via(LaserMovePayload{9, 9});
  Decoder laserActive = via(LaserActivePayload{true, "stale"});
  Decoder join = via(JoinPayload{});
  Decoder joined = via(JoinedPayload{});
  Decoder slideUpdate = via(SlideUpdatePayload{});

  struct Case {
    const char* name;
    Decoder* decode;
    const char* payload;
    const char* want;  // nullptr: must be an error
  };
  // Integer members take only integral numbers within int64: 3.0 and 1e2 are read, 2.5 is refused,
  // and 9223372036854775807 is kept while one more, or 1e19, is refused. Keys match in any case,
  // in nested state too, where LASERX fills laserX. When two spellings appear the later wins, but
  // a wrong kind under any spelling refuses the payload. Null members stay zero, and a payload
  // that is neither an object nor null is refused.
  std::vector<Case> cases = {
      {"absent payload gives zero slide_cmd", &slideCmd, "null", R"({"action":""})"},
      {"plain next", &slideCmd, R"({"action":"next"})", R"({"action":"next"})"},
      {"goto with index", &slideCmd, R"({"action":"goto","index":5})",
       R"({"action":"goto","index":5})"},
      {"index 3.0 reads as 3", &slideCmd, R"({"action":"goto","index":3.0})",
       R"({"action":"goto","index":3})"},
      {"index 1e2 reads as 100", &slideCmd, R"({"index":1e2})", R"({"action":"","index":100})"},
      {"negative index kept", &slideCmd, R"({"action":"goto","index":-2})",
       R"({"action":"goto","index":-2})"},
      {"index 2.5 refused", &slideCmd, R"({"action":"goto","index":2.5})", nullptr},
      {"index as string refused", &slideCmd, R"({"action":"goto","index":"3"})", nullptr},
      {"index as bool refused", &slideCmd, R"({"index":true})", nullptr},
      {"index beyond int64 refused", &slideCmd, R"({"index":9223372036854775808})", nullptr},
      {"index 1e19 refused", &slideCmd, R"({"index":1e19})", nullptr},
      {"index at int64 max kept", &slideCmd, R"({"index":9223372036854775807})",
       R"({"action":"","index":9223372036854775807})"},
      {"action as number refused", &slideCmd, R"({"action":1})", nullptr},
      {"keys in capitals", &slideCmd, R"({"ACTION":"prev","Index":2})",
       R"({"action":"prev","index":2})"},
      {"exact key and a later other spelling: later wins", &slideCmd,
       R"({"action":"next","Action":"prev"})", R"({"action":"prev"})"},
      {"wrong kind under another spelling still refused", &slideCmd,
       R"({"action":"next","ACTION":5})", nullptr},
      {"unknown keys ignored", &slideCmd, R"({"action":"next","speed":"fast","x":[1]})",
       R"({"action":"next"})"},
      {"null member stays zero", &slideCmd, R"({"action":null,"index":null})", R"({"action":""})"},
      {"payload as string refused", &slideCmd, R"("next")", nullptr},
      {"payload as array refused", &slideCmd, R"(["next"])", nullptr},
      {"payload as number refused", &slideCmd, "7", nullptr},
      {"laser_move without payload is the corner", &laserMove, "null", R"({"x":0,"y":0})"},
      {"laser_move doubles", &laserMove, R"({"x":0.25,"y":1})", R"({"x":0.25,"y":1})"},
      {"laser_move integer numbers", &laserMove, R"({"X":1,"Y":0})", R"({"x":1,"y":0})"},
      {"laser_move string refused", &laserMove, R"({"x":"0.5","y":0})", nullptr},
      {"laser_move bool refused", &laserMove, R"({"x":true})", nullptr},
      {"laser_active without payload hides", &laserActive, "null", R"({"active":false})"},
      {"laser_active with colour", &laserActive, R"({"active":true,"color":"blue"})",
       R"({"active":true,"color":"blue"})"},
      {"laser_active number for bool refused", &laserActive, R"({"active":1})", nullptr},
      {"laser_active colour as number refused", &laserActive, R"({"color":3})", nullptr},
      {"join code", &join, R"({"code":"000001"})", R"({"code":"000001"})"},
      {"join code as number refused", &join, R"({"code":123456})", nullptr},
      {"joined with nested state", &joined,
       R"({"success":true,"roomCode":"1","state":{"currentSlide":2,"LASERX":0.5}})",
       R"({"success":true,"roomCode":"1","state":{"currentSlide":2,"totalSlides":0,)"
       R"("slideDirection":0,"laserX":0.5,"laserY":0,"laserActive":false,)"
       R"("phoneConnected":false,"hasPPT":false,"timestamp":0}})"},
      {"joined with state of the wrong kind refused", &joined, R"({"state":[1]})", nullptr},
      {"slide_update", &slideUpdate,
       R"({"currentSlide":1,"totalSlides":2,"direction":-1,"title":"t"})",
       R"({"currentSlide":1,"totalSlides":2,"direction":-1,"title":"t","hasPPT":false})"},
  };
  for (const auto& c : cases) {
    // Each payload text is parsed here and handed to the decoder its row points to.
    auto r = (*c.decode)(json::Value::parse(c.payload));
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r.value(), c.want) << c.name;
    }
  }
}

// FormatValue renders null as <nil> and strings without quotes. Arrays become space-separated
// items in brackets, and objects become map[...] with keys sorted, so z follows a. Numbers take a
// short form: 123456 stays, while 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
TEST(ProtocolFormat, GenericValuesInLogForm) {
  struct Case {
    const char* json;
    const char* want;
  };
  std::vector<Case> cases = {
      {"null", "<nil>"},
      {"true", "true"},
      {"3", "3"},
      {"0.5", "0.5"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.00001", "1e-05"},
      {R"("hi there")", "hi there"},
      {R"([1,"a",null])", "[1 a <nil>]"},
      {R"({"z":1,"a":{"k":[]}})", "map[a:map[k:[]] z:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(json::Value::parse(c.json)), c.want) << c.json;
}

// Runs `fn` on a thread with a stack as small as the smallest one a phone's
// message may be handled on (macOS gives secondary threads 512 KiB).
void onSmallStack(const std::function<void()>& fn) {
  // 512 * 1024 is 524,288 bytes. fn reaches the thread through a void*, which needs the
  // const_cast, and joining before returning keeps fn alive for the thread's whole run.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// nested(3, "[", "]") gives "[[[1]]]": levels openers, the number 1, then levels closers.
std::string nested(int levels, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += "1";
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// With the envelope's object as one more level, 65 payload levels make 66. Every depth tried, for
// arrays and for objects keyed "a", must give the same depth error.
TEST(ProtocolDepth, DeepNestingIsRefusedWithoutExhaustingASmallStack) {
  // A message fits in 64 KiB, so about 32,000 levels is the most a phone can send.
  for (int levels : {65, 2000, 9999, 30000}) {
    for (auto [open, close] : {std::pair{"[", "]"}, {R"({"a":)", "}"}}) {
      std::string frame = R"({"type":"slide_cmd","payload":)" + nested(levels, open, close) + "}";
      onSmallStack([&] {
        auto msg = DecodeMessage(frame);
        ASSERT_FALSE(msg.ok()) << levels;
        EXPECT_EQ(msg.error().message(), "json: exceeded max depth");
      });
    }
  }
}

// At exactly the limit the frame parses, and FormatValue and Marshal both return the 63 nested
// brackets unchanged, so formatting and writing accept every depth that parsing does.
TEST(ProtocolDepth, EverythingUpToTheLimitStillWorks) {
  // The envelope's object is one level, so the payload may nest 63 more.
  std::string frame = R"({"type":"x","payload":)" + nested(63, "[", "]") + "}";
  onSmallStack([&] {
    auto msg = DecodeMessage(frame);
    ASSERT_TRUE(msg.ok()) << msg.error().message();
    EXPECT_EQ(FormatValue(msg->Payload), nested(63, "[", "]"));
    SlideCmdPayload cmd;
    EXPECT_TRUE(decodePayload(msg->Payload, cmd)) << "an array is no slide command";
    EXPECT_EQ(encoded(json::Marshal(msg->Payload)), nested(63, "[", "]"));
  });
}

// The value is built in code with 200 levels around 1, so no parser stops it. Marshal must still
// refuse it with the depth error, and FormatValue's output begins with 65 opening brackets
// followed by a '.'.
TEST(ProtocolDepth, ValuesBuiltDeeperThanTheLimitAreNeitherWrittenNorWalkedFurther) {
  json::Value deep = 1;
  for (int i = 0; i < 200; ++i) deep = json::Value::array({std::move(deep)});
  onSmallStack([&] {
    auto out = json::Marshal(deep);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "json: exceeded max depth");
    std::string text = FormatValue(deep);
    EXPECT_EQ(text.substr(0, 66), std::string(65, '[') + ".") << "cut at the limit";
  });
}

}  // namespace
}  // namespace polanvik::phone
