// The application core's slide tracking with a real server, an unconnected
// relay client and a presenter stand-in: adoption by overlapping detections,
// the refresh after a phone command, and the slide poll's pace.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "log_capture.h"

namespace polanvik::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-shot signal.
struct Gate {
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// A presentation of 12 slides whose reads can be held, slowed or failed, and
// that records when each position read ran.
class StandIn : public presenter::Presenter {
 public:
  explicit StandIn(std::string name) : name_(std::move(name)) {}

  Error Close() override {
    ++closed;
    if (closeHold) closeHold->Wait(30s);
    return {};
  }
  void SetGoneHandler(std::function<void()> onGone) override {
    std::lock_guard lock(mu);
    gone = std::move(onGone);
  }
  void Vanish() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = gone;
    }
    f();
  }
  std::string GetAppName() override { return name_; }
  Result<int64_t> GetCurrentSlide() override {
    auto start = Clock::now();
    int now = ++inRead;
    for (int seen = maxInRead; now > seen && !maxInRead.compare_exchange_weak(seen, now);) {
    }
    if (hold) hold->Wait(30s);
    std::this_thread::sleep_for(readTime);
    --inRead;
    {
      std::lock_guard lock(mu);
      reads.push_back({start, Clock::now()});
    }
    if (failing) return Error("osascript error: Keynote got an error");
    return current.load();
  }
  Result<std::string> GetNotes(int64_t i) override { return "notes " + std::to_string(i + 1); }
  Result<std::string> GetSlideTitle(int64_t i) override {
    ++titleReads;
    return "title " + std::to_string(i + 1);
  }
  Result<int64_t> GetTotalSlides() override { return int64_t{12}; }
  Error GoToSlide(int64_t i) override { return move(i); }
  Error NextSlide() override { return move(current + 1); }
  Error PrevSlide() override { return move(current - 1); }
  Result<presenter::State> Start() override {
    return presenter::State{current, 12, name_, "title", "notes"};
  }
  uint64_t WindowId() override { return window.load(); }

  struct Read {
    Clock::time_point start, end;
  };
  std::vector<Read> Reads() {
    std::lock_guard lock(mu);
    return reads;
  }

  std::atomic<int64_t> current{3};
  std::atomic<bool> failing{false};
  std::atomic<bool> movesFail{false};
  std::shared_ptr<Gate> hold;       // set before the reads start
  std::shared_ptr<Gate> closeHold;  // holds Close, as a helper that takes seconds to quit does
  std::chrono::milliseconds readTime{0};
  std::atomic<int> closed{0};
  std::atomic<int> titleReads{0};
  std::atomic<int> inRead{0};
  std::atomic<int> maxInRead{0};
  std::atomic<uint64_t> window{0};

 private:
  Error move(int64_t to) {
    if (movesFail) return Error("osascript error: busy");
    current = to;
    return {};
  }

  std::string name_;
  std::mutex mu;
  std::vector<Read> reads;
  std::function<void()> gone;
};

// Tasks a case starts run on for the rest of the process, so what they use is
// never freed.
template <typename T>
T* keep(T* p) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  kept->push_back(std::shared_ptr<T>(p, [](T*) {}));
  return p;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms))
    if (pred()) return true;
  return pred();
}

class SlidesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LogLines>();
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("slides-test", sink_));
    auto* rt = keep(new Runtime);
    std::thread([rt] {
      auto work = boost::asio::make_work_guard(rt->io);
      rt->io.run();
    }).detach();
    core_ = keep(new Core(*rt));
    core_->srv = server::NewServer(*rt);
    core_->roomCode = core_->srv->RoomCode();
    // Nothing listens there and it never dials: relay sends are dropped.
    core_->cloudClient =
        cloudrelay::NewClient(*rt, core_->roomCode, {.endpoint = "wss://127.0.0.1:9/api/ws"});
    makePresenterSlot(*core_);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::shared_ptr<StandIn> connect(const std::string& name = "Keynote") {
    auto p = std::make_shared<StandIn>(name);
    if (auto [held, hasPPT] = core_->slot->Current(); hasPPT) core_->slot->ReturnToDemo(held);
    EXPECT_TRUE(core_->slot->Adopt(p, *p->Start()));
    return p;
  }
  bool refreshing() {
    std::lock_guard lock(core_->slides.refreshMu);
    return core_->slides.refreshing;
  }

  Core* core_ = nullptr;
  std::shared_ptr<LogLines> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A detection that takes seconds must not replace a presentation adopted
// meanwhile by another path ("/api/detect" here); what it found is closed.
void detectionFinishesSecond(Core& core, void (*start)(Core&), LogLines& log,
                             const std::string& adoptedLine) {
  auto found = std::make_shared<StandIn>("Keynote (late)");
  auto probing = std::make_shared<Gate>();
  auto answer = std::make_shared<Gate>();
  core.probes.list = {
      {"applescript", "AppleScript 模式", true,
       [=]() -> Result<std::shared_ptr<presenter::Presenter>> {
         probing->Open();
         answer->Wait(30s);
         return std::shared_ptr<presenter::Presenter>(found);
       }},
      {"keyboard", "键盘模式", false,
       [] { return Result<std::shared_ptr<presenter::Presenter>>(Error("no app found")); }},
  };
  start(core);
  ASSERT_TRUE(probing->Wait(30s));

  auto first = std::make_shared<StandIn>("Keynote (first)");
  EXPECT_TRUE(core.slot->Adopt(first, *first->Start()));
  EXPECT_EQ(core.srv->GetRoom()->GetState().TotalSlides, 12) << "the room took its slides";
  answer->Open();

  EXPECT_TRUE(eventually([&] { return found->closed.load() == 1; })) << "the loser is closed";
  std::this_thread::sleep_for(200ms);
  auto [ppt, hasPPT] = core.slot->Current();
  EXPECT_EQ(ppt, first);
  EXPECT_TRUE(hasPPT);
  EXPECT_EQ(first->closed, 0);
  for (const auto& line : log.Lines()) EXPECT_FALSE(line.starts_with(adoptedLine)) << line;
}

TEST_F(SlidesTest, FirstDetectionFinishingSecondAdoptsNothing) {
  detectionFinishesSecond(*core_, startDetection, *sink_, "已连接: ");
}

TEST_F(SlidesTest, RescanFinishingSecondAdoptsNothing) {
  detectionFinishesSecond(*core_, startRescanAndSlidePoll, *sink_, "自动检测到演示文稿: ");
}

// The laser dot as the core drives it: which windows it was told to follow.
class WindowRecorder : public overlay::LaserOverlay {
 public:
  void Close() override {}
  void Hide() override {}
  void Move(double, double) override {}
  void SetColor(const std::string&) override {}
  void Show(double, double) override {}
  void SetWindow(uint64_t w) override {
    std::lock_guard lock(mu);
    windows.push_back(w);
  }
  std::vector<uint64_t> Windows() {
    std::lock_guard lock(mu);
    return windows;
  }

 private:
  std::mutex mu;
  std::vector<uint64_t> windows;
};

// The dot goes to the screen of the presentation adopted; one that loses the
// slot to it leaves the dot where it is.
TEST_F(SlidesTest, AdoptedPresentationTakesTheLaserToItsWindow) {
  auto laser = std::make_shared<WindowRecorder>();
  core_->slot->AttachLaser(laser);
  core_->laser = laser;
  auto shown = std::make_shared<StandIn>("LibreOffice Impress");
  shown->window = 0x2a00007;
  ASSERT_TRUE(core_->slot->Adopt(shown, *shown->Start()));
  auto late = std::make_shared<StandIn>("Okular");
  late->window = 0x3c00001;
  EXPECT_FALSE(core_->slot->Adopt(late, *late->Start()));
  EXPECT_EQ(late->closed, 1);
  // The demo's window (0: the primary screen) when the laser joined, then the show's.
  EXPECT_EQ(laser->Windows(), (std::vector<uint64_t>{0, 0x2a00007}));

  // The show opened later in a window of its own, then the laser is switched on.
  shown->window = 0x2a0001c;
  followPresenterWindow(*core_);
  EXPECT_TRUE(eventually([&] { return laser->Windows().size() == 3; }));
  EXPECT_EQ(laser->Windows(), (std::vector<uint64_t>{0, 0x2a00007, 0x2a0001c}));
}

// An application that goes away mid-talk: while the old presenter is still
// closing, "/api/status" already shows the demo and the demo's slides together,
// never the demo with the old deck's count; the phone then gets the demo's first slide.
TEST_F(SlidesTest, PresentationGoneShowsTheDemoWholeWhileTheOldOneCloses) {
  auto p = connect("LibreOffice Impress");
  core_->srv->GetRoom()->UpdateState([](phone::SyncState& s) {
    s.CurrentSlide = 3;
    s.TotalSlides = 12;
    s.HasPPT = true;
  });
  auto closing = std::make_shared<Gate>();
  p->closeHold = closing;
  p->Vanish();
  ASSERT_TRUE(eventually([&] { return p->closed.load() == 1; }));
  auto [ppt, hasPPT] = core_->slot->Current();
  auto s = core_->srv->GetRoom()->GetState();
  EXPECT_FALSE(hasPPT);
  EXPECT_NE(ppt, p);
  EXPECT_EQ(s.TotalSlides, 10);
  EXPECT_EQ(s.CurrentSlide, 0);
  EXPECT_FALSE(s.HasPPT);
  closing->Open();
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : sink_->Lines())
      if (line.starts_with("演示文稿已不可用: LibreOffice Impress")) return true;
    return false;
  }));
  // A second report of the same loss changes nothing.
  p->Vanish();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p->closed, 1);
}

// Reads that pile up behind a slow one collapse into one more read, which
// carries the latest command's direction.
TEST_F(SlidesTest, RefreshesCoalesceOneInFlightOneQueued) {
  auto p = connect();
  auto hold = std::make_shared<Gate>();
  p->hold = hold;
  refreshAfterCommand(*core_, 1);
  ASSERT_TRUE(eventually([&] { return p->inRead.load() == 1; }));
  for (int64_t direction : {-1, 1, -1, 1, -1}) refreshAfterCommand(*core_, direction);
  hold->Open();
  ASSERT_TRUE(eventually([&] { return !refreshing(); }));
  EXPECT_EQ(p->Reads().size(), 2u);
  EXPECT_EQ(p->maxInRead, 1);
  auto s = core_->srv->GetRoom()->GetState();
  EXPECT_EQ(s.CurrentSlide, 3);
  EXPECT_EQ(s.TotalSlides, 12);
  EXPECT_EQ(s.SlideDirection, -1);
  EXPECT_TRUE(s.HasPPT);
}

// A change on the computer or a deck that may be another, reported while a
// phone command's refresh waits behind a slow read: the waiting refresh still
// goes out with the command's direction.
TEST_F(SlidesTest, ARefreshQueuedForACommandKeepsItsDirection) {
  const struct {
    const char* name;
    void (*report)(Core&);
  } cases[] = {
      {"a change made on the computer", refreshAfterComputerChange},
      {"the deck may be another", refreshWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connect();
    auto hold = std::make_shared<Gate>();
    p->hold = hold;
    refreshAfterCommand(*core_, 1);
    ASSERT_TRUE(eventually([&] { return p->inRead.load() == 1; }));
    refreshAfterCommand(*core_, -1);
    c.report(*core_);
    hold->Open();
    ASSERT_TRUE(eventually([&] { return !refreshing(); }));
    EXPECT_EQ(p->Reads().size(), 2u);
    EXPECT_EQ(core_->srv->GetRoom()->GetState().SlideDirection, -1);
  }
}

// A LAN command holds the command lock until the room is stepped and the short
// answer queued; the refresh reads only after that.
TEST_F(SlidesTest, RefreshWaitsForTheCommandLock) {
  auto p = connect();
  {
    std::lock_guard command(core_->srv->Phones()->CommandMutex());
    refreshAfterCommand(*core_, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(p->Reads().empty());
  }
  ASSERT_TRUE(eventually([&] { return !refreshing(); }));
  EXPECT_EQ(p->Reads().size(), 1u);
}

TEST_F(SlidesTest, ACommandIsFollowedByOneReadThatTellsThePhonesWhatTheScreenShows) {
  struct Case {
    const char* name;
    phone::SlideCmdPayload cmd;
    bool movesFail;
    int64_t screen;     // the presenter's slide before the command (the room is at 3)
    size_t reads;       // position reads afterwards
    bool told;          // a full update reached the room
    int64_t direction;  // of the room afterwards, when told
  };
  const Case cases[] = {
      {"next", {"next", 0}, false, 3, 1, true, 1},
      {"prev", {"prev", 0}, false, 3, 1, true, -1},
      {"goto a later slide", {"goto", 9}, false, 3, 1, true, 1},
      {"goto an earlier slide", {"goto", 1}, false, 3, 1, true, -1},
      {"goto where it is", {"goto", 3}, false, 3, 1, true, -1},
      // A failure: the screen is read again, and the phones hear of it only
      // when it is not where they think it is.
      {"failed move, the screen where the room is", {"next", 0}, true, 3, 1, false, 0},
      {"failed move, the screen elsewhere", {"next", 0}, true, 5, 1, true, 1},
      {"unknown action", {"first", 0}, false, 3, 0, false, 0},
  };
  installSlideHandlers(*core_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connect();
    p->movesFail = c.movesFail;
    p->current = c.screen;
    core_->srv->GetRoom()->UpdateState([](phone::SyncState& s) {
      s.CurrentSlide = 3;
      s.TotalSlides = 10;
    });
    core_->slides.lastPolled = 3;  // the poll had seen the room's slide on screen
    core_->srv->handleSlideCmd(core_->srv->GetRoom(), c.cmd);
    ASSERT_TRUE(eventually([&] { return !refreshing(); }));
    if (c.reads == 0) std::this_thread::sleep_for(100ms);
    auto s = core_->srv->GetRoom()->GetState();
    EXPECT_EQ(p->Reads().size(), c.reads);
    if (c.told) {
      EXPECT_EQ(p->titleReads, 1);
      EXPECT_EQ(s.CurrentSlide, p->current.load());
      EXPECT_EQ(s.TotalSlides, 12) << "the presenter's count reached the room";
      EXPECT_EQ(s.SlideDirection, c.direction);
    } else {
      EXPECT_EQ(p->titleReads, 0);
      EXPECT_EQ(s.CurrentSlide, 3);
      EXPECT_EQ(s.TotalSlides, 10);
    }
  }
}

// The poll after a refresh finds presenter and room in agreement and reads no
// title, notes or count again.
TEST_F(SlidesTest, PollAfterARefreshReadsOnlyThePosition) {
  auto p = connect();
  startRescanAndSlidePoll(*core_);
  ASSERT_TRUE(eventually([&] { return p->Reads().size() >= 2; }));
  p->current = 5;
  refreshAfterCommand(*core_, 1);
  ASSERT_TRUE(eventually([&] { return !refreshing(); }));
  int titles = p->titleReads;
  size_t reads = p->Reads().size();
  ASSERT_TRUE(eventually([&] { return p->Reads().size() >= reads + 3; }));
  EXPECT_EQ(p->titleReads, titles);
}

// A relay command moves the presenter without the command lock; the poll must
// not tell the phones about that move too, the command's refresh does.
TEST_F(SlidesTest, PollLeavesACommandsMoveToItsRefresh) {
  auto p = connect();
  startRescanAndSlidePoll(*core_);
  ASSERT_TRUE(eventually([&] { return p->Reads().size() >= 2; }));
  ASSERT_EQ(core_->srv->GetRoom()->GetState().CurrentSlide, 3);
  int titles = p->titleReads;

  slideCommandStarted(*core_);
  p->current = 7;
  std::this_thread::sleep_for(1200ms);  // two poll ticks at least
  EXPECT_EQ(core_->srv->GetRoom()->GetState().CurrentSlide, 3);
  EXPECT_EQ(p->titleReads, titles);

  slideCommandEnded(*core_, -1);
  ASSERT_TRUE(eventually([&] { return !refreshing(); }));
  std::this_thread::sleep_for(1200ms);
  auto s = core_->srv->GetRoom()->GetState();
  EXPECT_EQ(s.CurrentSlide, 7);
  EXPECT_EQ(s.SlideDirection, -1) << "the command's direction, not the poll's";
  EXPECT_EQ(p->titleReads, titles + 1);
}

// While the application is gone the poll asks every 2 s instead of every
// 500 ms; the first answer brings the 500 ms back.
TEST_F(SlidesTest, PollBacksOffWhileThePresenterFails) {
  auto p = connect();
  p->failing = true;
  startRescanAndSlidePoll(*core_);
  std::this_thread::sleep_for(4700ms);  // reads at 0.5, 2.5 and 4.5 s
  auto failed = p->Reads();
  EXPECT_GE(failed.size(), 2u);
  EXPECT_LE(failed.size(), 4u) << "500 ms would have made 9";
  for (size_t i = 1; i < failed.size(); ++i)
    EXPECT_GE(failed[i].start - failed[i - 1].start, 1900ms);
  p->failing = false;
  // The read under way when the answers came back may still have failed.
  ASSERT_TRUE(eventually([&] { return p->Reads().size() >= failed.size() + 5; }));
  auto all = p->Reads();
  for (size_t i = all.size() - 3; i < all.size(); ++i)
    EXPECT_LT(all[i].start - all[i - 1].start, 1000ms) << "read " << i;
}

// A read that takes longer than the period is never overlapped, and the next
// one does not start the moment it ends: the missed start is skipped.
TEST_F(SlidesTest, PollNeverStartsAReadWhileThePreviousRuns) {
  auto p = connect();
  p->readTime = 1100ms;
  startRescanAndSlidePoll(*core_);
  ASSERT_TRUE(eventually([&] { return p->Reads().size() >= 3; }));
  auto reads = p->Reads();
  EXPECT_EQ(p->maxInRead, 1);
  for (size_t i = 1; i < reads.size(); ++i) {
    auto gap = reads[i].start - reads[i - 1].end;
    EXPECT_GE(gap, 50ms) << "read " << i << " started right after the previous one";
  }
}

}  // namespace
}  // namespace polanvik::app

namespace polanvik::app {
namespace {

// Only arrow keys give way to a scripted presenter: the demo is adopted, not
// upgraded, and a scripted presenter in place stays.
TEST_F(SlidesTest, UpgradeTakesOnlyAKeyboardPresentersPlace) {
  using Mode = PresenterSlot::Mode;
  for (Mode held : {Mode::Demo, Mode::Keyboard, Mode::Scripted}) {
    auto before = std::make_shared<StandIn>("LibreOffice (键盘模式)");
    if (auto [p, hasPPT] = core_->slot->Current(); hasPPT) core_->slot->ReturnToDemo(p);
    if (held != Mode::Demo) {
      ASSERT_TRUE(core_->slot->Adopt(before, *before->Start(), held));
    }
    auto held_ = core_->slot->Current().first;
    auto scripted = std::make_shared<StandIn>("LibreOffice Impress");
    bool upgraded = core_->slot->Upgrade(scripted, *scripted->Start());
    EXPECT_EQ(upgraded, held == Mode::Keyboard) << static_cast<int>(held);
    if (upgraded) {
      EXPECT_EQ(core_->slot->Current().first, scripted);
      EXPECT_EQ(core_->slot->CurrentMode(), Mode::Scripted);
      EXPECT_EQ(before->closed, 1) << "the keyboard presenter is closed";
      EXPECT_EQ(core_->srv->GetRoom()->GetState().TotalSlides, 12);
    } else {
      EXPECT_EQ(core_->slot->Current().first, held_);
      EXPECT_EQ(core_->slot->CurrentMode(), held);
      EXPECT_EQ(scripted->closed, 1) << "the one not taken is closed";
    }
  }
}

}  // namespace
}  // namespace polanvik::app
