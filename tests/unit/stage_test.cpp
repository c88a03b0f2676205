// Slide pictures for the web remotes that ask: the cache's bound and order,
// the token's life with the room's slot, the answers a request gets, and the
// picture queue against a presenter whose export the test holds back.
#include "stage/stage.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "phone/room.h"

namespace polanvik::stage {
namespace {

using presenter::Picture;

// Makes a picture of exactly n bytes, so cache totals follow straight from the sizes.
PicturePtr bytes(size_t n) {
  return std::make_shared<const Picture>(Picture{std::string(n, 'x'), "image/png"});
}

// Bound 100: two 40-byte pictures make 80, and a third would make 120, so the least recently
// touched picture goes; reading slide 0 first makes that slide 1, leaving slides 0 and 2 at 80
// bytes.
TEST(PictureCache, KeepsOneDeckWithinItsBoundLeastRecentlyUsedOut) {
  PictureCache cache(100);
  cache.Reset("a");
  cache.Put("a", 0, 64, bytes(40));
  cache.Put("a", 1, 64, bytes(40));
  ASSERT_TRUE(cache.Get("a", 0, 64));  // slide 0 used last: slide 1 goes first
  cache.Put("a", 2, 64, bytes(40));
  EXPECT_TRUE(cache.Get("a", 0, 64));
  EXPECT_FALSE(cache.Get("a", 1, 64));
  EXPECT_TRUE(cache.Get("a", 2, 64));
  EXPECT_EQ(cache.Bytes(), 80u);
  EXPECT_FALSE(cache.Get("a", 0, 128)) << "another width is another picture";

  // 101 bytes alone exceed the bound, so the picture is dropped without evicting anything; slides
  // 0 and 2 stay, so replacing slide 0's 40 bytes with 10 gives 10 + 40 = 50.
  cache.Put("a", 3, 64, bytes(101));
  EXPECT_FALSE(cache.Get("a", 3, 64)) << "a picture over the whole bound is not kept";
  cache.Put("a", 0, 64, bytes(10));
  EXPECT_EQ(cache.Bytes(), 50u) << "a picture put again replaces the old one";
  // The deck is still "a" from Reset, so this put does not switch decks.
  cache.Put("b", 5, 64, bytes(10));
  EXPECT_FALSE(cache.Get("b", 5, 64)) << "another deck's picture is never kept";

  cache.Reset("b");
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_FALSE(cache.Get("a", 0, 64));
}

// Records each frame the hub sends, parsed as JSON; SendText and Take share a mutex, so a send
// from another thread cannot race a drain.
class Conn : public phone::PhoneConn {
 public:
  void SendText(std::string frame) override {
    std::lock_guard lock(mu);
    frames.push_back(nlohmann::json::parse(frame));
  }
  std::vector<nlohmann::json> Take() {
    std::lock_guard lock(mu);
    return std::exchange(frames, {});
  }
  std::mutex mu;
  std::vector<nlohmann::json> frames;
};

// The demo presenter whose pictures wait at a gate the test opens, and which
// counts the pictures it made.
class HeldPresenter : public presenter::Presenter {
 public:
  // Everything but Render comes from a 10-slide null presenter.
  std::shared_ptr<Presenter> demo = presenter::NewNullPresenter(10);
  Error Close() override { return {}; }
  std::string GetAppName() override { return "held"; }
  Result<int64_t> GetCurrentSlide() override { return demo->GetCurrentSlide(); }
  Result<std::string> GetNotes(int64_t i) override { return demo->GetNotes(i); }
  Result<std::string> GetSlideTitle(int64_t i) override { return demo->GetSlideTitle(i); }
  Result<int64_t> GetTotalSlides() override { return demo->GetTotalSlides(); }
  Error GoToSlide(int64_t i) override { return demo->GoToSlide(i); }
  Error NextSlide() override { return demo->NextSlide(); }
  Error PrevSlide() override { return demo->PrevSlide(); }
  Result<presenter::State> Start() override { return demo->Start(); }
  presenter::PictureKind Pictures() override { return presenter::PictureKind::Deck; }
  std::string PictureSource() override { return "impress"; }
  // Marks the call started and wakes WaitStarted, then blocks until Open; the predicate wait
  // returns at once if Open already ran, and made counts only renders past the gate.
  Result<Picture> Render(int64_t index, int width) override {
    std::unique_lock lock(mu);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    ++made;
    return demo->Render(index, width);
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  // Blocks until n renders have entered Render, so the test knows a request is held at the gate.
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return started >= n; });
  }
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int started = 0, made = 0;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room = std::make_shared<phone::Room>("012345", std::chrono::steady_clock::now(), 10,
                                         phone::Clock::Real());
    // The fixture's phone takes the room's slot before the hub exists, so its Hello token is tied
    // to that slot.
    room->SetPhoneWS(phone);
    // Reads ppt under mu, so Use can swap presenters while the hub may be calling this from its
    // own threads.
    hub = std::make_unique<Hub>(room, [this] {
      std::lock_guard lock(mu);
      return std::make_pair(ppt, false);
    });
  }
  void Use(std::shared_ptr<presenter::Presenter> p) {
    std::lock_guard lock(mu);
    ppt = std::move(p);
  }
  // The payload of the one "stage" message that `conn` got.
  nlohmann::json StageOf(Conn& conn) {
    auto frames = conn.Take();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return {};
    EXPECT_EQ(frames[0]["type"], "stage");
    return frames[0]["payload"];
  }
  // Blocks until the callback, run on whichever thread answers, sets the promise; because get
  // waits for it, p may be captured by reference.
  Answer Ask(const std::string& token, const std::string& deck, int64_t index, int width) {
    std::promise<Answer> p;
    hub->RequestSlide(token, deck, index, width, [&](Answer a) { p.set_value(std::move(a)); });
    return p.get_future().get();
  }

  std::mutex mu;
  std::shared_ptr<presenter::Presenter> ppt = presenter::NewNullPresenter(10);
  std::shared_ptr<phone::Room> room;
  std::shared_ptr<Conn> phone = std::make_shared<Conn>();
  std::unique_ptr<Hub> hub;
};

TEST_F(HubTest, HelloGivesTheDemoStateAndAToken) {
  hub->Hello(phone);
  auto st = StageOf(*phone);
  EXPECT_TRUE(std::regex_match(st["token"].get<std::string>(), std::regex("[0-9a-f]{32}"))) << st;
  // Without the random token the rest compares as one exact dump, so an extra field also fails.
  st.erase("token");
  EXPECT_EQ(st.dump(), nlohmann::json({{"deck", hub->Deck()},
                                       {"source", "demo"},
                                       {"next", true},
                                       {"blank", "none"},
                                       {"canBlank", true},
                                       {"totalSlides", 10}})
                           .dump());
  hub->SlideChanged();
  EXPECT_TRUE(phone->Take().empty()) << "a slide change alone changes no stage field";
}

TEST_F(HubTest, OnlySessionsThatAskedHearAndTheTokenLivesWithTheSlot) {
  auto quiet = std::make_shared<Conn>();  // joined, never asked
  hub->Hello(phone);
  const std::string first = StageOf(*phone)["token"];
  EXPECT_TRUE(hub->TokenValid(first));

  auto second = std::make_shared<Conn>();
  // Tokens live with the room's slot: once `second` holds it, the first token fails, though the
  // first phone still hears broadcasts below.
  room->SetPhoneWS(second);  // another phone takes the room
  hub->Hello(second);
  const std::string other = StageOf(*second)["token"];
  EXPECT_NE(other, first);
  EXPECT_FALSE(hub->TokenValid(first)) << "displaced";
  EXPECT_TRUE(hub->TokenValid(other));

  // A 12-slide presenter is a new deck, so every session that said Hello gets a stage message, the
  // displaced one too.
  Use(presenter::NewNullPresenter(12));  // a new deck: every asking session hears
  room->UpdateState([](phone::SyncState& s) { s.TotalSlides = 12; });
  hub->SlideChanged();
  EXPECT_EQ(StageOf(*phone)["totalSlides"], 12);
  EXPECT_EQ(StageOf(*second)["token"], other);
  EXPECT_TRUE(quiet->Take().empty());

  // Clearing the slot ends the token even with no other phone in the room.
  room->ClearPhoneWS(second);  // its session ended
  EXPECT_FALSE(hub->TokenValid(other));
  // Strings that are not the live token, including that token one character short or one long, are
  // refused.
  for (auto bad : {std::string(), std::string(32, '0'), other.substr(0, 31), other + "0"})
    EXPECT_FALSE(hub->TokenValid(bad)) << bad;
}

TEST_F(HubTest, EachBadRequestGetsItsStatus) {
  hub->Hello(phone);
  const std::string token = StageOf(*phone)["token"];
  const std::string deck = hub->Deck();
  struct Case {
    std::string token, deck;
    int64_t index;
    int width;
    unsigned status;
  };
  // Changes only the first character ('f' to '0', anything else to 'f'), so the 403 comes from a
  // well-formed but wrong token.
  const std::string wrong = (token[0] == 'f' ? "0" : "f") + token.substr(1);
  // Widths run 64..2048 and indices 0..9: 63, 2049 and -1 give 400, index 10 gives 404, a stale
  // deck 409, a wrong token 403; index 9 at width 2048 sits on both edges and succeeds.
  const std::vector<Case> cases = {
      {token, deck, 2, 320, 200},  {wrong, deck, 2, 320, 403},  {token, deck, 2, 63, 400},
      {token, deck, 2, 2049, 400}, {token, deck, -1, 320, 400}, {token, "old", 2, 320, 409},
      {token, deck, 10, 320, 404}, {token, deck, 9, 2048, 200},
  };
  for (const auto& c : cases) {
    Answer a = Ask(c.token, c.deck, c.index, c.width);
    EXPECT_EQ(a.status, c.status) << c.index << " " << c.width << " " << c.deck;
  }
  // Demo pictures are SVG titled one-based, so index 2 reads "Demo Slide 3", and are 16:9, so
  // width 320 gives height 180.
  Answer a = Ask(token, deck, 2, 320);
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.picture->type, "image/svg+xml");
  EXPECT_NE(a.picture->bytes.find(">Demo Slide 3<"), std::string::npos);
  EXPECT_NE(a.picture->bytes.find("width=\"320\" height=\"180\""), std::string::npos);
}

TEST_F(HubTest, AppWithoutPicturesAnswers503) {
  // Blind keeps the gated Render, never opened here, so the test would hang if the hub rendered
  // instead of answering 503.
  struct Blind : HeldPresenter {
    presenter::PictureKind Pictures() override { return presenter::PictureKind::None; }
  };
  Use(std::make_shared<Blind>());
  hub->Hello(phone);
  auto st = StageOf(*phone);
  EXPECT_EQ(st["source"], "none");
  EXPECT_EQ(st["next"], false);
  EXPECT_EQ(Ask(st["token"], st["deck"], 0, 320).status, 503u);
}

TEST_F(HubTest, FloodIsBoundedAndAnsweredInOrder) {
  auto held = std::make_shared<HeldPresenter>();
  Use(held);
  hub->Hello(phone);
  const std::string token = StageOf(*phone)["token"];
  const std::string deck = hub->Deck();
  std::mutex order;
  std::vector<int64_t> answered;
  std::vector<unsigned> statuses(40);
  std::atomic<int> done = 0;
  for (int64_t i = 0; i < 40; ++i) {
    // Widths 100..139 give every request its own cache key, so none is served from an earlier
    // picture.
    hub->RequestSlide(token, deck, i % 10, 100 + static_cast<int>(i), [&, i](Answer a) {
      std::lock_guard lock(order);
      statuses[i] = a.status;
      if (a.status == 200) answered.push_back(i);
      ++done;
    });
    if (i == 0) held->WaitStarted(1);  // the first is being made, 32 more may wait
  }
  // Past the bound the answer is at once: nothing was made for them.
  EXPECT_EQ(done.load(), 7);
  // Request 0 in Render and requests 1..32 in the 32 waiting places are released now; 33..39 made
  // up the 7 answered at once.
  held->Open();
  while (done.load() < 40) std::this_thread::yield();
  std::vector<int64_t> expected;
  for (int64_t i = 0; i <= 32; ++i) expected.push_back(i);
  EXPECT_EQ(answered, expected);
  for (int i = 33; i < 40; ++i) EXPECT_EQ(statuses[i], 503u) << i;
}

TEST_F(HubTest, PictureOfADeckThatChangedMeanwhileIsNeitherServedNorKept) {
  auto held = std::make_shared<HeldPresenter>();
  Use(held);
  hub->Hello(phone);
  const std::string token = StageOf(*phone)["token"];
  const std::string deck = hub->Deck();
  std::promise<Answer> answer;
  // Far from the current slide, so nothing is made ahead for the new deck.
  hub->RequestSlide(token, deck, 6, 320, [&](Answer a) { answer.set_value(std::move(a)); });
  // The old deck's render is held now, so the swap below lands while its picture is being made.
  held->WaitStarted(1);
  // Same length, so only the deck's identity tells the change.
  Use(presenter::NewNullPresenter(10));  // another deck of the same length
  hub->SlideChanged();
  held->Open();
  // The picture finished after its deck stopped being current, so the request gets 409 and the
  // cache keeps nothing of it.
  EXPECT_EQ(answer.get_future().get().status, 409u);
  EXPECT_EQ(hub->Cache().Count(), 0u);
  EXPECT_NE(hub->Deck(), deck);
}

TEST_F(HubTest, TheSlidesAroundTheCurrentOneAreMadeAhead) {
  hub->Hello(phone);
  const std::string token = StageOf(*phone)["token"];
  // These two requests put widths 640 and 320 in use; making ahead then covers both.
  ASSERT_EQ(Ask(token, hub->Deck(), 0, 640).status, 200u);  // the page shows slide 1 at 640
  ASSERT_EQ(Ask(token, hub->Deck(), 1, 320).status, 200u);  // and the next at 320
  // Moving to index 7 leaves only 8 and 9 after it, so the made-ahead set is indices 7 to 9 at two
  // widths: 6 pictures, plus the 2 asked for, gives the 8 awaited.
  room->UpdateState([](phone::SyncState& s) { s.CurrentSlide = 7; });
  hub->SlideChanged();
  // Slides 8..10 at both widths (there is no 11th), and the two asked for.
  for (int i = 0; i < 200 && hub->Cache().Count() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hub->Cache().Count(), 8u);
  for (int64_t i : {7, 8, 9})
    for (int w : {320, 640}) EXPECT_TRUE(hub->Cache().Has(hub->Deck(), i, w)) << i << " " << w;
}

TEST_F(HubTest, BlankIsToldToEverySessionAndEndedByTheNextStep) {
  auto displaced = std::make_shared<Conn>();
  // displaced says Hello while holding the slot, then phone takes it, so both hear broadcasts but
  // only phone may change the blank.
  room->SetPhoneWS(displaced);
  hub->Hello(displaced);
  room->SetPhoneWS(phone);
  hub->Hello(phone);
  displaced->Take();
  phone->Take();

  struct Case {
    std::shared_ptr<Conn> from;
    std::string mode;
    std::string error;  // to the sender alone; else everyone hears the mode
  };
  // The error cases leave the blank at "white", which ResumeIfBlank then ends.
  const std::vector<Case> cases = {
      {phone, "black", ""},
      {phone, "white", ""},
      {phone, "grey", "unknown blank mode"},
      {displaced, "none", "another phone holds the presentation"},
  };
  for (const auto& c : cases) {
    hub->Blank(c.from, c.mode);
    if (c.error.empty()) {
      EXPECT_EQ(StageOf(*phone)["blank"], c.mode);
      EXPECT_EQ(StageOf(*displaced)["blank"], c.mode);
    } else {
      auto frames = c.from->Take();
      ASSERT_EQ(frames.size(), 1u) << c.mode;
      EXPECT_EQ(
          frames[0].dump(),
          nlohmann::json({{"type", "stage_error"}, {"payload", {{"message", c.error}}}}).dump());
      EXPECT_TRUE(phone->Take().empty());
    }
  }
  // Resuming clears an active blank, broadcasts "none" and returns true; a second call finds
  // nothing blank, returns false and sends nothing.
  EXPECT_TRUE(hub->ResumeIfBlank());
  EXPECT_EQ(StageOf(*phone)["blank"], "none");
  EXPECT_FALSE(hub->ResumeIfBlank());
  EXPECT_TRUE(phone->Take().empty());
}

}  // namespace
}  // namespace polanvik::stage
