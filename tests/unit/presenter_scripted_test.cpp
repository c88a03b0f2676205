/*
 * Checks the script-driven presenter: the exact AppleScript texts for each application and how
 * their placeholders are filled, the parsing of numbers from script output, and, against an
 * emulator that logs each script it runs, the order and count of scripts behind Start and slide
 * commands. It also covers the errors from bad output, failures and hangs, how NewPresenter picks
 * a running application, and blanking the screen. Tests read back the emulator's state and script
 * log through the EmulatorTest fixture to see what each call did.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "presenter/keyboard_presenter.h"
#include "presenter/macos_presenter.h"
#include "presenter/osascript.h"
#include "presenter_emulator_fixture.h"

namespace polanvik::presenter {
namespace {

using testing::EmulatorTest;
using testing::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- script texts ---

TEST(ScriptTexts, HaveTheirExactLengths) {
  // The lengths pin each script text byte for byte, so a change to any script must update its
  // count here.
  struct Case {
    const char* name;
    std::string_view script;
    size_t bytes;
  };
  const Case cases[] = {
      {"Keynote count", kKeynoteScripts.count, 90},
      {"Keynote current", kKeynoteScripts.current, 190},
      {"Keynote title", kKeynoteScripts.title, 172},
      {"Keynote notes", kKeynoteScripts.notes, 171},
      {"Keynote next", kKeynoteScripts.next, 151},
      {"Keynote previous", kKeynoteScripts.previous, 148},
      {"Keynote goto", kKeynoteScripts.gotoSlide, 170},
      {"PowerPoint count", kPowerPointScripts.count, 108},
      {"PowerPoint current", kPowerPointScripts.current, 328},
      {"PowerPoint title", kPowerPointScripts.title, 190},
      {"PowerPoint notes", kPowerPointScripts.notes, 211},
      {"PowerPoint step", kPowerPointScripts.step, 592},
      {"PowerPoint goto", kPowerPointScripts.gotoSlide, 269},
  };
  for (const auto& c : cases) EXPECT_EQ(c.script.size(), c.bytes) << c.name;
  EXPECT_EQ(kKeynoteScripts.count,
            "\n\t\t\ttell application \"Keynote\"\n\t\t\t\treturn count of slides of front "
            "document\n\t\t\tend tell\n\t\t");
}

TEST(ScriptTexts, SlideAndGotoScriptsPerApplication) {
  macOSPresenter keynote("Keynote"), ppt("Microsoft PowerPoint");
  EXPECT_EQ(keynote.getSlideScript("next"), kKeynoteScripts.next);
  EXPECT_EQ(keynote.getSlideScript("previous"), kKeynoteScripts.previous);
  EXPECT_EQ(keynote.getSlideScript("Next"), kKeynoteScripts.previous);  // only "next" is next
  EXPECT_EQ(keynote.getGotoScript(12),
            "\n\t\t\ttell application \"Keynote\"\n\t\t\t\tif playing then\n\t\t\t\t\tset theShow "
            "to slideshow of front document\n\t\t\t\t\tset current slide index of theShow to "
            "12\n\t\t\t\tend if\n\t\t\tend tell\n\t\t");

  std::string next = ppt.getSlideScript("next");
  // The PowerPoint step script has two 2-byte %s placeholders: filling each with the 4-byte "next"
  // gives 592 - 4 + 8, and filling each with the 8-byte "previous" gives 592 - 4 + 16.
  EXPECT_EQ(next.size(), 592u - 4 + 8);
  EXPECT_NE(next.find("go to slide show slide show of ssw next slide\n"), std::string::npos);
  EXPECT_NE(next.find("go to slide show slide show of ssw2 next slide\n"), std::string::npos);
  EXPECT_EQ(next.find("%s"), std::string::npos);
  std::string prev = ppt.getSlideScript("previous");
  EXPECT_EQ(prev.size(), 592u - 4 + 16);
  EXPECT_NE(prev.find("of ssw2 previous slide"), std::string::npos);
  std::string go = ppt.getGotoScript(3);
  // The 2-byte placeholder becomes the 1-byte "3", hence 269 - 1.
  EXPECT_EQ(go.size(), 269u - 1);
  EXPECT_NE(go.find("\t\t\t\t\tgo to slide slide show of ssw slide 3\n"), std::string::npos);
}

TEST(ParseAppleScriptNumber, ReadsTheFirstRunOfDigits) {
  struct Case {
    std::string in;
    int64_t value;  // when error is empty
    std::string error;
  };
  // Only the first run of ASCII digits is read: signs and decimals are ignored ("-2" gives 2,
  // "3.0" gives 3), leading zeros are dropped, values past INT64_MAX are errors, and the error
  // text carries the output with surrounding whitespace trimmed.
  const Case cases[] = {
      {"5\n", 5, ""},
      {"  42 \t\r\n", 42, ""},
      {"0", 0, ""},
      {"007", 7, ""},
      {"-2", 2, ""},
      {"3.0", 3, ""},
      {"12 slides", 12, ""},
      {"slide 7 of 9", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"", 0, "no number found in output: "},
      {" \n\t ", 0, "no number found in output: "},
      {"  missing value \n", 0, "no number found in output: missing value"},
      {"１２", 0, "no number found in output: １２"},  // only ASCII digits count
      {"9223372036854775808", 0, "parse number \"9223372036854775808\": value out of range"},
      {"x 123456789012345678901234567890", 0,
       "parse number \"123456789012345678901234567890\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseAppleScriptNumber(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ScriptedPresenter, UnsupportedApplicationFailsEveryRead) {
  // An application with no scripts fails every read with the same message, while its name and
  // Close still succeed.
  macOSPresenter p("Pages");
  EXPECT_EQ(p.GetAppName(), "Pages");
  EXPECT_EQ(p.GetTotalSlides().error().message(), "unsupported app: Pages");
  EXPECT_EQ(p.GetCurrentSlide().error().message(), "unsupported app: Pages");
  EXPECT_EQ(p.GetSlideTitle(0).error().message(), "unsupported app: Pages");
  EXPECT_EQ(p.GetNotes(0).error().message(), "unsupported app: Pages");
  EXPECT_TRUE(p.Close().ok());
}

// --- against the emulator ---

class ScriptedTest : public EmulatorTest {
 protected:
  // The exact title or notes script the presenter should send for a 1-based slide number, built
  // from the Keynote template.
  std::string title(int number) {
    return fill(kKeynoteScripts.title, "%d", std::to_string(number));
  }
  std::string notes(int number) {
    return fill(kKeynoteScripts.notes, "%d", std::to_string(number));
  }
};

TEST_F(ScriptedTest, StartReadsCountPositionAndTheCurrentSlideOnly) {
  struct Case {
    const char* name;
    int slides;
    int current;  // 1-based
    bool playing;
    int64_t index;
  };
  // When the show is not playing, Start reports index 0 whatever the deck's current slide is; when
  // it is playing, slide 42 becomes index 41.
  const Case cases[] = {{"3 slides, not playing", 3, 2, false, 0},
                        {"60 slides, playing at 42", 60, 42, true, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = [](int64_t number) {
      std::string text = "S";
      return text += std::to_string(number);
    };
    std::vector<std::string> titles;
    // The first title is padded with whitespace to check that Start trims it.
    for (int i = 1; i <= c.slides; ++i) titles.push_back(i == 1 ? "  Intro\t\n" : name(i));
    writeState({{"apps", {{"Keynote", deck(titles, c.current, c.playing)}}}});
    // The previous case's script log is removed, so the comparison below covers this Start alone.
    fs::remove(dir_ / "scripts.log");
    macOSPresenter p("Keynote");
    auto st = p.Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->CurrentSlide, c.index);
    EXPECT_EQ(st->TotalSlides, c.slides);
    EXPECT_EQ(st->AppName, "Keynote");
    EXPECT_EQ(st->Title, c.index == 0 ? "Intro" : name(c.index + 1));  // trimmed
    EXPECT_EQ(st->Notes, "notes " + std::to_string(c.index + 1));
    // Start runs exactly four scripts, in this order, and reads the title and notes of the current
    // slide only.
    std::vector<std::string> want = {std::string(kKeynoteScripts.count),
                                     std::string(kKeynoteScripts.current),
                                     title(static_cast<int>(c.index) + 1),
                                     notes(static_cast<int>(c.index) + 1)};
    EXPECT_EQ(scripts(), want);
  }
}

TEST_F(ScriptedTest, StartOnAnEmptyDeckReadsNoTitle) {
  writeState({{"apps", {{"Keynote", deck({})}}}});
  auto st = macOSPresenter("Keynote").Start();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->TotalSlides, 0);
  // With no slides, Start reads no title or notes and leaves the title empty.
  EXPECT_EQ(st->Title, "");
  EXPECT_EQ(scripts().size(), 2u);  // count and position
}

TEST_F(ScriptedTest, StartOnAPlayingShowReportsItsSlide) {
  writeState({{"apps", {{"Keynote", deck({"A", "B", "C"}, 3, true)}}}});
  macOSPresenter p("Keynote");
  auto st = p.Start();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->CurrentSlide, 2);
  EXPECT_EQ(st->Title, "C");
  EXPECT_EQ(st->Notes, "notes 3");
}

TEST_F(ScriptedTest, KeynoteNotPlayingNextStartsTheShowGotoDoesNothing) {
  writeState({{"apps", {{"Keynote", deck({"A", "B", "C", "D"})}}}});
  macOSPresenter p("Keynote");
  // With no show playing, GoToSlide's script does nothing: the position stays 0 and the show stays
  // stopped.
  EXPECT_TRUE(p.GoToSlide(2).ok());
  EXPECT_EQ(readState()["apps"]["Keynote"]["playing"], false);
  EXPECT_EQ(*p.GetCurrentSlide(), 0);

  // NextSlide starts the show, which then reports slide index 1.
  EXPECT_TRUE(p.NextSlide().ok());
  EXPECT_EQ(readState()["apps"]["Keynote"]["playing"], true);
  EXPECT_EQ(*p.GetCurrentSlide(), 1);

  EXPECT_TRUE(p.GoToSlide(3).ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 3);
  EXPECT_TRUE(p.PrevSlide().ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 2);
  auto sent = scripts();
  // Each command is followed by a GetCurrentSlide read, so the commands are the even entries;
  // GoToSlide(2) sends the goto script for slide number 3.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0], p.getGotoScript(3));
  EXPECT_EQ(sent[2], kKeynoteScripts.next);
  EXPECT_EQ(sent[4], p.getGotoScript(4));
  EXPECT_EQ(sent[6], kKeynoteScripts.previous);
}

TEST_F(ScriptedTest, PowerPointMovesAndReads) {
  json ppt = deck({"Title", "Agenda", "Q&A"});
  ppt["slides"][1]["notes"] = "";  // a slide without notes
  writeState({{"apps", {{"Microsoft PowerPoint", ppt}}}});
  macOSPresenter p("Microsoft PowerPoint");
  EXPECT_EQ(*p.GetTotalSlides(), 3);
  EXPECT_EQ(*p.GetCurrentSlide(), 0);
  auto emptyNotes = p.GetNotes(1);
  ASSERT_TRUE(emptyNotes.ok());
  EXPECT_EQ(*emptyNotes, "");
  EXPECT_EQ(*p.GetNotes(99), "");  // no such slide: the script answers empty
  EXPECT_EQ(*p.GetSlideTitle(2), "Q&A");

  EXPECT_TRUE(p.NextSlide().ok());  // starts the show, then steps
  EXPECT_EQ(*p.GetCurrentSlide(), 1);
  EXPECT_TRUE(p.GoToSlide(2).ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 2);
  EXPECT_TRUE(p.PrevSlide().ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 1);
  // Scripts 0 to 4 are the five reads above; each move is a single script followed by a position
  // read, so the moves are entries 5, 7 and 9.
  auto sent = scripts();
  EXPECT_EQ(sent[5], p.getSlideScript("next"));
  EXPECT_EQ(sent[7], p.getGotoScript(3));
  EXPECT_EQ(sent[9], p.getSlideScript("previous"));
}

TEST_F(ScriptedTest, OutputFaultsBecomeTheDocumentedErrors) {
  struct Case {
    const char* name;
    json fault;
    std::string error;  // of GetCurrentSlide; empty: succeeds with `value`
    int64_t value;
  };
  // The script reports a 1-based position, so output 5 becomes index 4; failure output loses its
  // trailing line feed but keeps the inner ones, and an empty stderr falls back to the exit
  // status.
  const Case cases[] = {
      {"number and line feed", {{"mode", "print"}, {"stdout", "5\n"}}, "", 4},
      {"nothing", {{"mode", "print"}, {"stdout", ""}}, "no number found in output: ", 0},
      {"garbage",
       {{"mode", "print"}, {"stdout", "\x01garbage\n"}},
       "no number found in output: \x01garbage",
       0},
      {"too many digits",
       {{"mode", "print"}, {"stdout", "99999999999999999999\n"}},
       "parse number \"99999999999999999999\": value out of range",
       0},
      {"stderr with line breaks",
       {{"mode", "fail"}, {"stderr", "12:30: execution error: boom\nsecond line\n"}, {"code", 1}},
       "osascript error: 12:30: execution error: boom\nsecond line",
       0},
      {"silent failure",
       {{"mode", "fail"}, {"stderr", ""}, {"code", 7}},
       "osascript error: exit status 7",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState({{"apps", {{"Keynote", deck({"A"})}}}, {"faults", json::array({c.fault})}});
    auto r = macOSPresenter("Keynote").GetCurrentSlide();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(ScriptedTest, AppWithoutPresentationFailsTheCount) {
  writeState({{"apps", {{"Keynote", json::object()}}}});
  macOSPresenter p("Keynote");
  auto total = p.GetTotalSlides();
  ASSERT_FALSE(total.ok());
  // The failed count is an osascript error; Start wraps it with the step's name and keeps it as
  // the cause.
  EXPECT_EQ(total.error().message().rfind("osascript error: ", 0), 0u);
  auto st = p.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "get total slides: " + total.error().message());
  EXPECT_TRUE(st.error().cause());
  EXPECT_EQ(scripts().size(), 2u);  // nothing after the failed count
}

TEST_F(ScriptedTest, StartSurvivesAFailedTitleButNotAFailedCurrentSlide) {
  // The fault matches only the title script for slide 2.
  writeState({{"apps", {{"Keynote", deck({"A", "B"}, 2, true)}}},
              {"faults", json::array({{{"match", "name of slide 2 of"},
                                       {"mode", "fail"},
                                       {"stderr", "title broke"}}})}});
  macOSPresenter p("Keynote");
  auto st = p.Start();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->CurrentSlide, 1);
  EXPECT_EQ(st->Title, "");  // its read failed
  EXPECT_EQ(st->Notes, "notes 2");
  // All four scripts still run: a failed title read leaves the title empty without stopping the
  // notes read.
  EXPECT_EQ(scripts().size(), 4u);

  // The second fault matches the position script, and without a position Start cannot go on.
  writeState({{"apps", {{"Keynote", deck({"A", "B"})}}},
              {"faults", json::array({{{"match", "current slide index of theShow\n"},
                                       {"mode", "fail"},
                                       {"stderr", "no show"}}})}});
  st = p.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "get current slide: osascript error: no show");
}

TEST_F(ScriptedTest, HangingScriptIsKilledAtThreeSecondsOthersGoOn) {
  writeState({{"apps", {{"Keynote", deck({"Only"})}}},
              {"faults", json::array({{{"match", "count of slides"}, {"mode", "hang"}}})}});
  macOSPresenter p("Keynote");
  Result<int64_t> hung = Error("not run");
  auto start = std::chrono::steady_clock::now();
  // The count script hangs while three title reads on the main thread finish, so scripts do not
  // wait for each other.
  std::thread t([&] { hung = p.GetTotalSlides(); });
  // Overlapping calls run their own scripts meanwhile.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*p.GetSlideTitle(0), "Only");
  t.join();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message(), "osascript timeout (AppleScript took >3s)");
  // The hung script is killed at the 3s deadline, not before it, and leaves no child process.
  EXPECT_GE(took, 3s);
  EXPECT_TRUE(scriptChildren().empty());
}

TEST_F(ScriptedTest, MissingOsascriptIsAStartError) {
  // With PATH cut to the system folders, both a read and a slide command report the failed lookup
  // of osascript.
  setenv("PATH", "/usr/bin:/bin", 1);
  macOSPresenter p("Keynote");
  EXPECT_EQ(p.GetTotalSlides().error().message(),
            "osascript error: exec: \"osascript\": executable file not found in $PATH");
  EXPECT_EQ(p.NextSlide().message(),
            "osascript error: exec: \"osascript\": executable file not found in $PATH");
}

// --- NewPresenter: real pgrep, stand-in processes ---

TEST_F(ScriptedTest, NewPresenterPrefersPowerPoint) {
  // With both applications running, PowerPoint is chosen, and probing it ran exactly one Start's
  // four scripts.
  writeState(
      {{"apps",
        {{"Keynote", deck({"K1", "K2"})}, {"Microsoft PowerPoint", deck({"P1", "P2", "P3"})}}}});
  standIn("Keynote");
  standIn("PowerPoint");
  auto p = NewPresenter();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->GetAppName(), "Microsoft PowerPoint");
  auto sent = scripts();
  ASSERT_EQ(sent.size(), 4u);  // one Start
  EXPECT_EQ(sent[0], kPowerPointScripts.count);
  EXPECT_EQ(sent[1], kPowerPointScripts.current);

  // The caller's Start gets the probe's snapshot without a script; the one
  // after that reads again.
  auto st = (*p)->Start();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->TotalSlides, 3);
  EXPECT_EQ(st->Title, "P1");
  EXPECT_EQ(scripts().size(), 4u);
  ASSERT_TRUE((*p)->Start().ok());
  // The second Start runs its own four scripts, bringing the total to 8.
  EXPECT_EQ(scripts().size(), 8u);
}

TEST_F(ScriptedTest, NewPresenterPassesOverPowerPointWithoutAPresentation) {
  struct Case {
    const char* name;
    json powerPoint;
  };
  // PowerPoint is passed over both when it has no presentation and when its presentation has no
  // slides.
  const Case cases[] = {{"no presentation", json::object()}, {"empty presentation", deck({})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeState({{"apps", {{"Keynote", deck({"K1"})}, {"Microsoft PowerPoint", c.powerPoint}}}});
    // The processes are started for the first case only and kept for the second.
    if (standIns_.empty()) {
      standIn("PowerPoint");
      standIn("Keynote");
    }
    auto p = NewPresenter();
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->GetAppName(), "Keynote");
  }
}

TEST_F(ScriptedTest, NewPresenterAsksOnlyRunningApplications) {
  // PowerPoint's deck is there, but no PowerPoint process runs.
  writeState({{"apps", {{"Keynote", deck({"K1"})}, {"Microsoft PowerPoint", deck({"P1", "P2"})}}}});
  // A process named in lowercase, with more text after the name, still counts as Keynote running.
  standIn("keynote-lowercase-is-fine");
  auto p = NewPresenter();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ((*p)->GetAppName(), "Keynote");
  // No script may mention PowerPoint, so an application that is not running is never scripted.
  for (const auto& s : scripts()) EXPECT_EQ(s.find("Microsoft PowerPoint"), std::string::npos);
}

TEST_F(ScriptedTest, NewPresenterWithNothingRunning) {
  writeState({{"apps", {{"Keynote", deck({"K1"})}}}});
  auto p = NewPresenter();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "no running presentation app detected (PowerPoint or Keynote)");
  // Nothing is scripted when no application is found.
  EXPECT_TRUE(scripts().empty());
}

}  // namespace
}  // namespace polanvik::presenter

namespace polanvik::presenter {
namespace {

// Black, white and back, each application its own way: PowerPoint's show state
// set by script, Keynote's and any keyboard-mode app's own b and w keys. The
// emulator keeps the screen each would show.
TEST_F(ScriptedTest, BlankBlackWhiteAndBackOnTheAppsOwnWay) {
  json keynote = deck({"A", "B"}, 1, true), ppt = deck({"A", "B"}, 1, true);
  writeState({{"apps",
               {{"Keynote", keynote}, {"Microsoft PowerPoint", ppt}, {"wpsoffice", deck({"A"})}}}});
  struct Case {
    const char* app;
    std::shared_ptr<Presenter> p;
  };
  const Case cases[] = {
      {"Microsoft PowerPoint", std::make_shared<macOSPresenter>("Microsoft PowerPoint")},
      {"Keynote", std::make_shared<macOSPresenter>("Keynote")},
      {"wpsoffice", std::make_shared<KeyboardPresenter>("wpsoffice")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    EXPECT_TRUE(c.p->CanBlank());
    // Each mode is sent twice in a row and the screen must not change, so repeating the current
    // mode must not toggle it back.
    for (auto [mode, screen] : {std::pair{BlankMode::Black, "black"},
                                {BlankMode::White, "white"},
                                {BlankMode::White, "white"},
                                {BlankMode::None, "none"},
                                {BlankMode::None, "none"}}) {
      ASSERT_TRUE(c.p->Blank(mode).ok()) << screen;
      EXPECT_EQ(readState()["apps"][c.app].value("screen", "none"), screen);
    }
  }
}

TEST_F(ScriptedTest, PowerPointWithoutAShowCannotBlank) {
  writeState({{"apps", {{"Microsoft PowerPoint", deck({"A"})}}}});
  macOSPresenter p("Microsoft PowerPoint");
  // PowerPoint needs a running show to blank, and an application with no scripts cannot blank at
  // all.
  EXPECT_EQ(p.Blank(BlankMode::Black).message(), "no slide show is running");
  EXPECT_FALSE(macOSPresenter("Pages").CanBlank());
}

}  // namespace
}  // namespace polanvik::presenter
