/*
 * Tests KeyboardPresenter, which moves a presentation application only by sending arrow-key
 * presses through osascript, together with the detection helpers that choose which application to
 * drive. Most tests use EmulatorTest: each key press becomes a script in the emulator's log, and
 * the emulated deck's current slide moves with the keys, so tests compare both the exact scripts
 * and the resulting slide. The presenter keeps its own counter, which changes only after a
 * keystroke succeeds and is not read back from the application. Detection tests start processes
 * under application names so the real pgrep sees them, then check the single verify script that
 * runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "presenter/keyboard_presenter.h"
#include "presenter_emulator_fixture.h"

namespace polanvik::presenter {
namespace {

using testing::EmulatorTest;
using testing::json;

// The fixed text GetNotes returns for every index, because key-only control cannot read notes.
const std::string kNotes = "键盘控制模式：不支持读取备注";

// Detection sends this to check that the chosen application answers; detection tests expect it as
// the first script run.
std::string verifyScript(const std::string& app) {
  return "tell application \"" + app + "\" to return name";
}

TEST(KeystrokeScript, FillsTheTemplate) {
  // In these tests 124 is the code NextSlide sends and 123 the one PrevSlide sends. Formatting
  // with "%s" as the name keeps that placeholder's length, while 0 replaces the two-byte "%d" with
  // one digit, hence 111 - 1.
  EXPECT_EQ(keystrokeScript("Keynote", 124),
            "\n\t\ttell application \"Keynote\" to activate\n\t\tdelay 0.1\n\t\ttell application "
            "\"System Events\"\n\t\t\tkey code 124\n\t\tend tell\n\t");
  // The template is 111 bytes with "%s" and "%d" in it.
  EXPECT_EQ(keystrokeScript("%s", 0).size(), 111u - 1);
  // The repeat loop lets many presses cost a single osascript run.
  EXPECT_EQ(repeatedKeystrokeScript("wpsoffice", 123, 12),
            "\n\t\ttell application \"wpsoffice\" to activate\n\t\tdelay 0.1\n\t\ttell "
            "application \"System Events\"\n\t\t\trepeat 12 times\n\t\t\t\tkey code "
            "123\n\t\t\tend repeat\n\t\tend tell\n\t");
}

TEST(KeyboardPresenter, FixedAnswers) {
  KeyboardPresenter p("wpsoffice");
  EXPECT_EQ(p.GetAppName(), "wpsoffice (键盘模式)");
  auto st = p.Start();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->CurrentSlide, 0);
  EXPECT_EQ(st->TotalSlides, 0);
  EXPECT_EQ(st->AppName, "wpsoffice (键盘模式)");
  EXPECT_EQ(st->Title, "");
  EXPECT_EQ(st->Notes, "键盘控制模式：仅支持翻页，不支持备注读取");
  // Negative and far-past-the-end indices get the same fixed answers as a valid one.
  for (int64_t i : {int64_t{-1}, int64_t{0}, int64_t{1000}}) {
    EXPECT_EQ(*p.GetNotes(i), kNotes);
    EXPECT_EQ(*p.GetSlideTitle(i), "");
  }
  EXPECT_EQ(*p.GetTotalSlides(), 0);
  EXPECT_TRUE(p.Close().ok());
}

class KeyboardTest : public EmulatorTest {};

TEST_F(KeyboardTest, MovesPressKeysAndKeepTheCounter) {
  // Nine slides starting at slide 1, so the first PrevSlide cannot move the emulated deck below
  // slide 1 either.
  writeState({{"apps", {{"Keynote", deck({"A", "B", "C", "D", "E", "F", "G", "H", "I"})}}}});
  KeyboardPresenter p("Keynote");
  EXPECT_TRUE(p.PrevSlide().ok());  // pressed, counter stays at 0
  EXPECT_EQ(*p.GetCurrentSlide(), 0);
  EXPECT_TRUE(p.NextSlide().ok());
  EXPECT_TRUE(p.NextSlide().ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 2);
  EXPECT_TRUE(p.PrevSlide().ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 1);
  std::vector<std::string> want = {keystrokeScript("Keynote", 123), keystrokeScript("Keynote", 124),
                                   keystrokeScript("Keynote", 124), keystrokeScript("Keynote", 123)};
  EXPECT_EQ(scripts(), want);
  // The emulated application moved with the keys: -1 (stays) +2 -1 from slide 1.
  EXPECT_EQ(readState()["apps"]["Keynote"]["current"], 2);
  EXPECT_TRUE(p.NextSlide().ok());
  EXPECT_TRUE(p.NextSlide().ok());
  EXPECT_TRUE(p.NextSlide().ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 4);  // no upper bound
}

TEST_F(KeyboardTest, GoToSlidePressesTheDifferenceInOneRun) {
  struct Case {
    const char* name;
    int64_t index;
    std::string script;  // empty: nothing runs
    int64_t counter;     // afterwards
    int deck;            // the emulated application's slide afterwards, 1-based
  };
  // The cases share one presenter, so each starts from the counter the previous one left. Trace:
  // 0→7 sends seven right presses (deck 1→8); 7→7 sends nothing; 7→2 sends five left presses (deck
  // 3); 2→3 sends a single press; -1 is ignored; 3→100000 is capped at 500 presses, so the counter
  // becomes 503 while the deck stops at its last slide, 20; back to 0 is again capped at 500,
  // leaving the counter at 3 and the deck at 1.
  const Case cases[] = {
      {"forward 7", 7, repeatedKeystrokeScript("Keynote", 124, 7), 7, 8},
      {"where it is", 7, "", 7, 8},
      {"back 5", 2, repeatedKeystrokeScript("Keynote", 123, 5), 2, 3},
      {"one forward", 3, keystrokeScript("Keynote", 124), 3, 4},
      {"negative index", -1, "", 3, 4},
      {"far off: 500 keys at most", 100000, repeatedKeystrokeScript("Keynote", 124, 500), 503, 20},
      {"back to the first", 0, repeatedKeystrokeScript("Keynote", 123, 500), 3, 1},
  };
  // Twenty slides are few enough that the capped run overshoots the deck, showing that the counter
  // and the application can diverge.
  std::vector<std::string> titles(20, "T");
  writeState({{"apps", {{"Keynote", deck(titles)}}}});
  KeyboardPresenter p("Keynote");
  size_t ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(p.GoToSlide(c.index).ok());
    EXPECT_EQ(*p.GetCurrentSlide(), c.counter);
    auto sent = scripts();
    // An empty expected script means the log must not grow; `ran` carries the log length over from
    // the previous case.
    if (c.script.empty()) {
      EXPECT_EQ(sent.size(), ran);
    } else {
      ASSERT_EQ(sent.size(), ran + 1);
      EXPECT_EQ(sent.back(), c.script);
    }
    ran = sent.size();
    EXPECT_EQ(readState()["apps"]["Keynote"]["current"], c.deck);
  }
}

TEST_F(KeyboardTest, FailedKeystrokesLeaveTheCounterAlone) {
  struct Case {
    const char* name;
    json state;
    std::string error;  // "@" stands for the emulator's "length:length" place of the error
  };
  const Case cases[] = {
      {"no accessibility",
       {{"apps", {{"Keynote", json::object()}}}, {"accessibility", false}},
       "keystroke error: exit status 1 (output: @: execution error: System Events got an error: "
       "osascript is not allowed to send keystrokes. (1002))"},
      {"hangs",
       {{"apps", {{"Keynote", json::object()}}}, {"faults", json::array({{{"mode", "hang"}}})}},
       "keystroke timeout"},
      {"stdout and stderr together",
       {{"apps", {{"Keynote", json::object()}}},
        {"faults", json::array({{{"mode", "fail"}, {"stderr", "err text\n"}, {"code", 2}}})}},
       "keystroke error: exit status 2 (output: err text)"},
  };
  // The emulator, like osascript, puts the error's place in the script first.
  auto errorFor = [](std::string error, const std::string& script) {
    // Both halves of the place are the failing script's length in bytes, so each expected message
    // must be built from the exact script that ran.
    std::string length = std::to_string(script.size());
    if (auto at = error.find('@'); at != std::string::npos)
      error.replace(at, 1, length + ":" + length);
    return error;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(c.state);
    KeyboardPresenter p("Keynote");
    // From counter 0, GoToSlide(3) sends one run of three presses; its failure must leave the
    // counter at 0.
    EXPECT_EQ(p.GoToSlide(3).message(), errorFor(c.error, repeatedKeystrokeScript("Keynote", 124, 3)));
    EXPECT_EQ(*p.GetCurrentSlide(), 0);
    // A healthy state lets the counter reach 3; the fault is then restored to show that failing
    // single moves in either direction leave it there.
    writeState({{"apps", {{"Keynote", json::object()}}}});
    ASSERT_TRUE(p.GoToSlide(3).ok());
    writeState(c.state);
    EXPECT_EQ(p.NextSlide().message(), errorFor(c.error, keystrokeScript("Keynote", 124)));
    EXPECT_EQ(p.PrevSlide().message(), errorFor(c.error, keystrokeScript("Keynote", 123)));
    EXPECT_EQ(*p.GetCurrentSlide(), 3);
  }
  // Even the hanging case, which ends by timeout, must leave no script process behind.
  EXPECT_TRUE(scriptChildren().empty());
}

TEST_F(KeyboardTest, UnknownKeyRunsNothing) {
  KeyboardPresenter p("Keynote");
  // An unknown key name is rejected before any script runs; "right" is known and runs, and fails
  // only because the emulator has no Keynote, so the log holds exactly one script.
  EXPECT_EQ(p.keystroke("up").message(), "unknown key: up");
  EXPECT_TRUE(p.keystroke("right").message().rfind("keystroke error: ", 0) == 0);
  EXPECT_EQ(scripts().size(), 1u);
}

TEST_F(KeyboardTest, MissingOsascript) {
  // This PATH lacks the emulator's folder, so no osascript is found: the keystroke error still
  // carries an empty output part, and verification reports only that Keynote cannot be reached.
  setenv("PATH", "/usr/bin:/bin", 1);
  KeyboardPresenter p("Keynote");
  EXPECT_EQ(p.NextSlide().message(),
            "keystroke error: exec: \"osascript\": executable file not found in $PATH (output: )");
  EXPECT_EQ(verifyKeyboardApp("Keynote").message(), "cannot communicate with Keynote");
}

TEST_F(KeyboardTest, OverlappingMovesCountEveryKey) {
  writeState({{"apps", {{"wpsoffice", json::object()}}}});
  KeyboardPresenter p("wpsoffice");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(p.NextSlide().ok());
    });
  for (auto& t : threads) t.join();
  // Four threads each make two moves, so any lost concurrent update would leave the counter below
  // 8.
  EXPECT_EQ(*p.GetCurrentSlide(), 8);
}

// --- detection: real pgrep, stand-in processes ---

TEST_F(KeyboardTest, DetectionPrefersPowerPointThenKeynote) {
  // The process is found as "PowerPoint" but scripts address "Microsoft PowerPoint"; with Keynote
  // also running, PowerPoint wins and is the only application verified.
  writeState({{"apps", {{"Microsoft PowerPoint", json::object()}, {"Keynote", json::object()}}}});
  standIn("Keynote");
  standIn("PowerPoint");
  EXPECT_EQ(detectAnyPresentationApp(), "Microsoft PowerPoint");
  ::testing::internal::CaptureStdout();
  // Detection prints its choice to stdout, captured here to check the exact line.
  auto p = TryDetectKeyboardPresenter();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->GetAppName(), "Microsoft PowerPoint (键盘模式)");
  EXPECT_EQ(out, "[KeyboardPresenter] Detected: Microsoft PowerPoint (键盘控制模式)\n");
  EXPECT_EQ(scripts(), std::vector<std::string>{verifyScript("Microsoft PowerPoint")});
}

TEST_F(KeyboardTest, OnlyWpsIsAddressedAsWpsoffice) {
  writeState({{"apps", {{"wpsoffice", json::object()}}}});
  standIn("wpsoffice");
  ::testing::internal::CaptureStdout();
  auto p = TryDetectKeyboardPresenter();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[KeyboardPresenter] Detected: wpsoffice (键盘控制模式)\n");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*(*p)->GetCurrentSlide(), 0);
  EXPECT_TRUE((*p)->NextSlide().ok());
  EXPECT_EQ(*(*p)->GetCurrentSlide(), 1);
  std::vector<std::string> want = {verifyScript("wpsoffice"), keystrokeScript("wpsoffice", 124)};
  EXPECT_EQ(scripts(), want);
}

TEST_F(KeyboardTest, NothingRunningRunsNoScript) {
  ::testing::internal::CaptureStdout();
  auto p = TryDetectKeyboardPresenter();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "no app found");
  EXPECT_TRUE(scripts().empty());
}

TEST_F(KeyboardTest, VerifyFailures) {
  standIn("Keynote");
  // Keynote is running but the emulator has no such application, so verification fails. Next, a
  // hang fault makes verification time out with its own message and must leave no script process
  // behind.
  writeState({{"apps", json::object()}});  // the application does not answer
  auto p = TryDetectKeyboardPresenter();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "cannot communicate with Keynote");

  writeState(
      {{"apps", {{"Keynote", json::object()}}}, {"faults", json::array({{{"mode", "hang"}}})}});
  p = TryDetectKeyboardPresenter();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "verify test timed out");
  EXPECT_TRUE(scriptChildren().empty());
}

// The three entries of every platform, in this order; then, on Linux, the
// applications found there, named in the same order each time.
std::string macEntries() {
  // ordered_json keeps the reply's key order, so the first three entries can be checked in place.
  std::string reply = DebugProcesses();
  auto parsed = nlohmann::ordered_json::parse(reply);
  std::string out = "{";
  int n = 0;
  std::vector<std::string> rest;
  for (const auto& [key, value] : parsed.items()) {
    if (n++ < 3) {
      // n was incremented before the comparison, so n > 1 marks every entry after the first and
      // adds the separating comma.
      out += (n > 1 ? "," : "") + nlohmann::json(key).dump() + ":" + value.dump();
    } else {
      // Entries after the first three are Linux applications whose state depends on the machine,
      // so only their names and order are checked.
      EXPECT_TRUE(value == "YES" || value == "no") << reply;
      rest.push_back(key);
    }
  }
#ifdef __linux__
  EXPECT_EQ(rest, (std::vector<std::string>{"LibreOffice", "Okular", "Evince", "WPS Office"}))
      << reply;
#else
  // Elsewhere the reply must be exactly the three entries, so the rebuilt compact text must equal
  // it byte for byte.
  EXPECT_TRUE(rest.empty()) << reply;
  EXPECT_EQ(reply, out + "}");
#endif
  return out + "}";
}

TEST_F(KeyboardTest, DebugProcessesWithOnlyKeynote) {
  // Each started process flips only its own entry; a process named "wpsoffice" counts for the WPS
  // entry.
  EXPECT_EQ(macEntries(), "{\"PowerPoint\":\"no\",\"Keynote\":\"no\",\"WPS/金山\":\"no\"}");
  standIn("Keynote");
  EXPECT_EQ(macEntries(), "{\"PowerPoint\":\"no\",\"Keynote\":\"YES\",\"WPS/金山\":\"no\"}");
  standIn("wpsoffice");
  standIn("PowerPoint");
  EXPECT_EQ(macEntries(), "{\"PowerPoint\":\"YES\",\"Keynote\":\"YES\",\"WPS/金山\":\"YES\"}");
}

}  // namespace
}  // namespace polanvik::presenter
