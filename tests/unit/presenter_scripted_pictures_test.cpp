// Slide pictures of Keynote and PowerPoint: the whole deck exported once into a
// private folder by the application (here the osascript emulator, which writes
// real PNG files the way each application names them), each slide's file scaled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "platform/private_dir.h"
#include "presenter/macos_presenter.h"
#include "presenter/osascript.h"
#include "presenter_emulator_fixture.h"
#include "util/png.h"

namespace polanvik::presenter {
namespace {

using testing::EmulatorTest;
using testing::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// appleScriptString wraps text in double quotes and puts a backslash before each double quote and
// backslash, so a quote inside a path cannot end the literal early; newlines and non-ASCII text
// pass through unchanged, and empty text gives an empty literal.
TEST(AppleScriptString, QuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/a", R"("/tmp/a")"},
      {"", R"("")"},
      {R"(/tmp/x" & (do shell script "id") & ")", R"("/tmp/x\" & (do shell script \"id\") & \"")"},
      {R"(/tmp/back\slash\)", R"("/tmp/back\\slash\\")"},
      {"/tmp/幻灯片\nline", "\"/tmp/幻灯片\nline\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(appleScriptString(text), literal) << text;
}

TEST(PrivateDir, IsPrivateWhateverTheUmaskAndListsNoLinks) {
  // A umask of 002 would normally leave group write on a new folder, so the 0700 check below shows
  // that MakePrivateDir sets the mode itself; the umask is restored before any assertion can
  // return.
  mode_t old = ::umask(002);
  auto dir = platform::MakePrivateDir("polanvik-test-");
  ::umask(old);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::path d(*dir);
  // Regular files at three depths, a link to a file outside the folder and a link to a directory
  // outside it.
  fs::create_directories(d / "inner" / "deeper");
  std::ofstream(d / "a.png") << "a";
  std::ofstream(d / "inner" / "b.png") << "b";
  std::ofstream(d / "inner" / "deeper" / "c.png") << "c";
  std::ofstream(fs::temp_directory_path() / "polanvik-outside.png") << "secret";
  fs::create_symlink(fs::temp_directory_path() / "polanvik-outside.png", d / "link.png");
  fs::create_directory_symlink(fs::temp_directory_path(), d / "linked-dir");
  auto files = platform::RegularFilesTwoLevels(*dir);
  std::sort(files.begin(), files.end());
  // Only regular files at the top level and one level down are listed: c.png two levels down and
  // both links are left out.
  EXPECT_EQ(files,
            (std::vector<std::string>{(d / "a.png").string(), (d / "inner/b.png").string()}));
  // ReadPrivateFile refuses a link, and its limit must allow the file's size: the 1-byte file
  // fails with a limit of 0 and reads with 1.
  EXPECT_FALSE(platform::ReadPrivateFile((d / "link.png").string(), 100).ok());
  EXPECT_FALSE(platform::ReadPrivateFile((d / "a.png").string(), 0).ok());
  EXPECT_EQ(*platform::ReadPrivateFile((d / "a.png").string(), 1), "a");
  // RemoveTree deletes the folder and its links without following them, so the file outside stays.
  platform::RemoveTree(*dir);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_TRUE(fs::exists(fs::temp_directory_path() / "polanvik-outside.png"));
  fs::remove(fs::temp_directory_path() / "polanvik-outside.png");
}

TEST(ScaleToWidth, AveragesDownAndRepeatsUp) {
  RgbPicture in{4, 2, {}};
  // Left half red and black in turn (averaging to dark red), right half white.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      bool white = x >= 2;
      bool red = !white && (x + y) % 2 == 0;
      in.rgb.insert(in.rgb.end(),
                    {static_cast<uint8_t>(white || red ? 254 : 0),
                     static_cast<uint8_t>(white ? 254 : 0), static_cast<uint8_t>(white ? 254 : 0)});
    }
  }
  // Halving the width also halves the height, keeping the 2:1 shape; each output pixel averages a
  // 2x2 block, so the left block of two 254-red and two black pixels gives (254 + 254 + 0 + 0) / 4
  // = 127, 0, 0.
  RgbPicture down = ScaleToWidth(in, 2);
  EXPECT_EQ(down.width, 2);
  EXPECT_EQ(down.height, 1);
  EXPECT_EQ(down.rgb, (std::vector<uint8_t>{127, 0, 0, 254, 254, 254}));
  // Width 8 gives height 4; the index below is the first byte of pixel (7, 3), (3 * 8 + 7) * 3 =
  // 93.
  RgbPicture up = ScaleToWidth(in, 8);
  EXPECT_EQ(up.height, 4);
  EXPECT_EQ(up.rgb[(3 * 8 + 7) * 3], 254);  // bottom right stays white
  auto png = EncodePNG(down.width, down.height, 3, down.rgb);
  ASSERT_TRUE(png.ok());
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->rgb, down.rgb);
  EXPECT_FALSE(DecodePNG("not a png").ok());
  // With a limit of 1, the 2x1 picture is refused as too large.
  EXPECT_EQ(DecodePNG(*png, 1).error().message(), "png decode failed: picture too large");
}

class PicturesTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // A temporary folder whose name would end a script's string early.
    tmp_ = dir_ / "tmp \"quoted\" back\\slash";
    fs::create_directories(tmp_);
    // An unset TMPDIR is saved as empty, and TearDown then unsets it instead of setting an empty
    // value.
    oldTmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    EmulatorTest::TearDown();
  }

  // Slides coloured red, green, blue, ... by their number.
  static json colouredDeck(int count) {
    std::vector<std::string> titles;
    for (int i = 1; i <= count; ++i) titles.push_back("S" + std::to_string(i));
    json d = deck(titles, 1, true);
    // Slide i (0-based) gets red 10 * (i + 1): slide 1 is 10, slide 2 is 20 and slide 12 is 120,
    // so a sampled pixel shows which slide a picture came from.
    for (int i = 0; i < count; ++i) d["slides"][i]["color"] = {10 * (i + 1), 200, 30};
    return d;
  }

  // The folders the presenters made in TMPDIR.
  std::vector<fs::path> privateFolders() {
    std::vector<fs::path> out;
    // Every entry of the redirected TMPDIR is listed, not only folders, so a stray file also fails
    // the size checks.
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  size_t exports() {
    // Counts logged scripts that hold either application's export phrase; the tests compare counts
    // before and after a step to see how many exports it ran.
    size_t n = 0;
    for (const auto& s : scripts())
      n +=
          s.find("slide images") != std::string::npos || s.find("save as PNG") != std::string::npos;
    return n;
  }

  // Pixel (x, y) of a PNG picture, and its size.
  static std::tuple<int, int, std::array<int, 3>> look(const Picture& p, int x, int y) {
    auto rgb = DecodePNG(p.bytes);
    EXPECT_TRUE(rgb.ok());
    // On a decode failure the failed expectation is recorded and zeros are returned, so the
    // caller's comparisons fail instead of indexing an empty buffer.
    if (!rgb) return {0, 0, {}};
    // Pixels are stored row by row, three bytes each, so pixel (x, y) starts at (y * width + x) *
    // 3.
    const uint8_t* px = &rgb->rgb[(static_cast<size_t>(y) * rgb->width + x) * 3];
    return {rgb->width, rgb->height, {px[0], px[1], px[2]}};
  }

  fs::path tmp_;
  std::string oldTmp_;
};

TEST_F(PicturesTest, EachApplicationExportsOnceIntoAPrivateFolderAndEachSlideIsScaled) {
  struct Case {
    const char* app;
    const char* source;
    const char* deckName;  // Keynote names its files after the document
  };
  const Case cases[] = {
      {"Keynote", "keynote", "Q3 \"Plan\" 2024"},
      {"Microsoft PowerPoint", "powerpoint", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    json d = colouredDeck(12);
    if (c.deckName) d["name"] = c.deckName;
    writeState({{"apps", {{c.app, d}}}});
    const size_t before = exports();
    // Under a permissive umask, the folder's 0700 mode checked below must come from the presenter
    // itself; the umask is restored only after the presenter's scope ends.
    mode_t old = ::umask(002);
    {
      macOSPresenter p(c.app);
      EXPECT_EQ(p.Pictures(), PictureKind::Deck);
      EXPECT_EQ(p.PictureSource(), c.source);
      struct Want {
        int64_t index;
        int width, height;
      };
      for (const Want& w :
           {Want{1, 160, 90}, Want{11, 640, 360}, Want{0, 64, 36}, Want{9, 2048, 1152}}) {
        auto pic = p.Render(w.index, w.width);
        ASSERT_TRUE(pic.ok()) << pic.error().message();
        EXPECT_EQ(pic->type, "image/png");
        auto [width, height, colour] = look(*pic, w.width / 8, w.height / 8);
        EXPECT_EQ(width, w.width);
        EXPECT_EQ(height, w.height);
        EXPECT_EQ(colour, (std::array<int, 3>{10 * static_cast<int>(w.index + 1), 200, 30}))
            << "slide " << w.index + 1;
        EXPECT_EQ(std::get<2>(look(*pic, w.width - 2, w.height - 2)),
                  (std::array<int, 3>{255, 255, 255}));
      }
      // Index 12 is past the twelve slides; the message numbers slides from 1.
      EXPECT_EQ(p.Render(12, 320).error().message(), "no picture of slide 13");
      // All four pictures come from a single export of the whole deck.
      EXPECT_EQ(exports() - before, 1u);
      auto folders = privateFolders();
      ASSERT_EQ(folders.size(), 1u);
      struct stat st {};
      ASSERT_EQ(::lstat(folders[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(folders[0].filename().string().rfind("polanvik-slides-", 0), 0u);
    }
    ::umask(old);
    EXPECT_TRUE(privateFolders().empty()) << "the presenter's end removes its pictures";
  }
}

TEST_F(PicturesTest, AChangedDeckIsExportedAgainAnUnchangedOneNever) {
  writeState({{"apps", {{"Keynote", colouredDeck(3)}}}});
  // Read on every ask here; by default at most every few seconds (below).
  macOSPresenter p("Keynote", kExportTimeout, 0ms);
  const std::string first = p.DeckStamp();
  // Slide 2 (index 1) has red 20 before any change.
  ASSERT_EQ(std::get<2>(look(*p.Render(1, 160), 5, 5))[0], 20);
  struct Step {
    const char* what;
    std::function<void(json&)> change;
    bool newDeck;
    int slide2Red;  // slide 2's red after the change
  };
  // An edit, an added slide and a new file location each change the stamp and force one new
  // export; moving the current slide changes neither, and slide 2 keeps the red from the unsaved
  // edit.
  const Step steps[] = {
      {"nothing", [](json&) {}, false, 20},
      {"an unsaved edit",
       [](json& d) {
         d["modified"] = true;
         d["slides"][1]["color"] = {99, 1, 1};
       },
       true, 99},
      {"a slide added",
       [](json& d) {
         d["slides"].push_back({{"title", "S4"}});
       },
       true, 99},
      {"saved elsewhere",
       [](json& d) {
         d["modified"] = false;
         d["file"] = "/nonexistent/Talk.key";
       },
       true, 99},
      {"a slide moved", [](json& d) { d["current"] = 3; }, false, 99},
  };
  // Changes accumulate: each step edits the state the step before left, and is judged against the
  // stamp read just before it.
  std::string stamp = first;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    json st = readState();
    s.change(st["apps"]["Keynote"]);
    writeState(st);
    const size_t before = exports();
    const std::string now = p.DeckStamp();
    EXPECT_EQ(now != stamp, s.newDeck);
    stamp = now;
    auto pic = p.Render(1, 160);
    ASSERT_TRUE(pic.ok()) << pic.error().message();
    EXPECT_EQ(std::get<2>(look(*pic, 5, 5))[0], s.slide2Red);
    EXPECT_EQ(exports() - before, s.newDeck ? 1u : 0u);
    // One export's folder at a time.
    ASSERT_EQ(privateFolders().size(), 1u);
    // The one export folder holds a single entry after each step, so a new export's output does
    // not pile up beside the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(privateFolders()[0]), {}), 1);
  }
}

// The stamp is asked on every slide update, under the command lock: one script
// per max age (a few seconds by default), whatever the number of updates.
TEST_F(PicturesTest, TheStampIsReadByScriptAtMostOnceInItsMaxAge) {
  writeState({{"apps", {{"Keynote", colouredDeck(3)}}}});
  // With a one-hour maximum age, the edit written after the first stamp goes unseen: five more
  // asks and a Render all reuse that stamp, and only one stamp script runs.
  macOSPresenter p("Keynote", kExportTimeout, 1h);
  auto stamps = [&] {
    size_t n = 0;
    for (const auto& s : scripts()) n += s == kKeynoteScripts.stamp;
    return n;
  };
  const std::string first = p.DeckStamp();
  json st = readState();
  st["apps"]["Keynote"]["modified"] = true;
  writeState(st);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.DeckStamp(), first);
  EXPECT_TRUE(p.Render(0, 64).ok());
  EXPECT_EQ(stamps(), 1u);
}

TEST_F(PicturesTest, AFailedExportIsAnErrorNotRetriedAtOnceAndLeavesNothing) {
  struct Case {
    const char* what;
    json fault;
    std::string error;
  };
  // A refused export and one that writes no files both come back with the export prefix; the
  // second Render, for another slide, gets the same error without a new export.
  const Case cases[] = {
      {"refused",
       {{"match", "as slide images"}, {"mode", "fail"}, {"stderr", "Keynote got an error: nope\n"}},
       "export slide pictures: osascript error: Keynote got an error: nope"},
      {"no files written",
       {{"match", "as slide images"}, {"mode", "print"}, {"stdout", ""}},
       "export slide pictures: the export wrote no pictures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeState({{"apps", {{"Keynote", colouredDeck(2)}}}, {"faults", json::array({c.fault})}});
    macOSPresenter p("Keynote", kExportTimeout, 0ms);
    const size_t before = exports();
    EXPECT_EQ(p.Render(0, 320).error().message(), c.error);
    EXPECT_EQ(p.Render(1, 320).error().message(), c.error);
    EXPECT_EQ(exports() - before, 1u) << "tried again only later";
    // A failed export leaves any folder it made empty.
    for (const auto& f : privateFolders()) EXPECT_TRUE(fs::is_empty(f)) << f;
    // Another deck is tried at once.
    json st = readState();
    st["apps"]["Keynote"]["slides"].push_back({{"title", "S3"}});
    st["faults"] = json::array();
    writeState(st);
    // Adding a slide changes the deck, and this DeckStamp call lets the presenter see it, so the
    // next Render exports again at once and succeeds.
    p.DeckStamp();
    EXPECT_TRUE(p.Render(2, 320).ok());
  }
}

TEST_F(PicturesTest, AHungExportEndsAtItsDeadlineAndHoldsUpNoSlideCommand) {
  writeState({{"apps", {{"Keynote", colouredDeck(3)}}},
              {"faults", json::array({{{"match", "as slide images"}, {"mode", "hang"}}})}});
  // The export deadline is 1s, and the hang fault keeps the export script running until then.
  macOSPresenter p("Keynote", 1s);
  Result<Picture> hung = Error("not run");
  // Render runs on its own thread while the main thread moves a slide; NextSlide succeeding with
  // position 1 before the join shows that the export does not hold up slide commands.
  std::thread t([&] { hung = p.Render(0, 320); });
  // Commands run their own scripts meanwhile.
  EXPECT_TRUE(p.NextSlide().ok());
  EXPECT_EQ(*p.GetCurrentSlide(), 1);
  t.join();
  EXPECT_EQ(hung.error().message(),
            "export slide pictures: osascript timeout (AppleScript took >1s)");
  // No script process is left after the timeout.
  EXPECT_TRUE(scriptChildren().empty());
}

}  // namespace
}  // namespace polanvik::presenter

namespace polanvik::presenter {
namespace {

TEST_F(PicturesTest, ClosedDuringAnExportLeavesNothingAtOnce) {
  writeState({{"apps", {{"Keynote", colouredDeck(3)}}},
              {"faults", json::array({{{"match", "as slide images"}, {"mode", "hang"}}})}});
  macOSPresenter p("Keynote", 2s);
  Result<Picture> cut = Error("not run");
  std::thread t([&] { cut = p.Render(0, 320); });
  while (exports() == 0) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(privateFolders().size(), 1u);
  // Close removes the folder at once instead of at the 2s deadline, and both the waiting Render
  // and any later one report the presenter closed.
  EXPECT_TRUE(p.Close().ok());
  EXPECT_TRUE(privateFolders().empty());
  t.join();
  EXPECT_EQ(cut.error().message(), "presenter closed");
  EXPECT_EQ(p.Render(1, 320).error().message(), "presenter closed");
  EXPECT_TRUE(privateFolders().empty());
}

}  // namespace
}  // namespace polanvik::presenter
