// The detection race between the scripted and the keyboard probe, with probe
// stand-ins whose answers come when each case says. Waits and delays are the
// real ones: the cases that hinge on a probe coming in time keep a whole second
// of slack on a busy machine. A probe that must come too late is held back
// until the race has returned, so those cases do not depend on speed at all.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "app/core.h"

namespace polanvik::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr int kScale = 1;  // every wait and delay of the table, divided by this
ms scaled(int realMs) { return ms(realMs / kScale); }

// What became of a presenter, readable after it is gone.
struct Fate {
  std::atomic<int> closed{0};
  std::atomic<bool> destroyed{false};
};

class FakePresenter : public presenter::Presenter {
 public:
  FakePresenter(std::string name, std::shared_ptr<Fate> fate)
      : name_(std::move(name)), fate_(std::move(fate)) {}
  ~FakePresenter() override { fate_->destroyed = true; }
  Error Close() override {
    ++fate_->closed;
    return {};
  }
  std::string GetAppName() override { return name_; }
  Result<int64_t> GetCurrentSlide() override { return int64_t{0}; }
  Result<std::string> GetNotes(int64_t) override { return std::string(); }
  Result<std::string> GetSlideTitle(int64_t) override { return std::string(); }
  Result<int64_t> GetTotalSlides() override { return int64_t{1}; }
  Error GoToSlide(int64_t) override { return {}; }
  Error NextSlide() override { return {}; }
  Error PrevSlide() override { return {}; }
  Result<presenter::State> Start() override { return presenter::State{0, 1, name_, "", ""}; }

 private:
  std::string name_;
  std::shared_ptr<Fate> fate_;
};

// A one-shot signal that outlives the test case: late workers may still wait on it.
struct Gate {
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // False when `limit` passed first.
  bool Wait(ms limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

enum class When {
  Never,          // fails at once
  At,             // answers `delay` after the race starts
  AfterKeyboard,  // answers `delay` after the keyboard probe has answered
  AfterReturn,    // answers only once the race has returned
  Throws,         // an exception escapes the probe
};

struct ProbeSpec {
  When when = When::Never;
  int delayMs = 0;  // real milliseconds, scaled down when run
};

enum class Winner { None, Scripted, Keyboard };

struct TimingCase {
  const char* name;
  ProbeSpec keyboard;
  ProbeSpec scripted;
  Winner want;
  int minElapsedMs;  // real milliseconds the race must at least take
};

const char* kScriptedName = "Keynote";
const char* kKeyboardName = "Keynote (键盘模式)";

struct Shared {
  Gate keyboardAnswered;
  Gate raceReturned;
  std::shared_ptr<Fate> late = std::make_shared<Fate>();  // of a held-back probe's presenter
  std::atomic<bool> lateAnswered{false};
};

using ProbeFn = std::function<Result<std::shared_ptr<presenter::Presenter>>()>;

ProbeFn makeProbe(const ProbeSpec& spec, const std::string& name, std::shared_ptr<Shared> shared,
                  bool isKeyboard) {
  return [spec, name, shared, isKeyboard]() -> Result<std::shared_ptr<presenter::Presenter>> {
    auto answer = [&]() -> Result<std::shared_ptr<presenter::Presenter>> {
      auto p = std::make_shared<FakePresenter>(
          name, spec.when == When::AfterReturn ? shared->late : std::make_shared<Fate>());
      if (spec.when == When::AfterReturn) shared->lateAnswered = true;
      if (isKeyboard) shared->keyboardAnswered.Open();
      return std::shared_ptr<presenter::Presenter>(p);
    };
    switch (spec.when) {
      case When::Never:
        return Error("no app found");
      case When::Throws:
        throw std::runtime_error("probe blew up");
      case When::At:
        std::this_thread::sleep_for(scaled(spec.delayMs));
        return answer();
      case When::AfterKeyboard:
        shared->keyboardAnswered.Wait(60s);
        std::this_thread::sleep_for(scaled(spec.delayMs));
        return answer();
      case When::AfterReturn:
        // The limit only keeps a faulty race that waits for this probe from hanging.
        shared->raceReturned.Wait(30s);
        return answer();
    }
    return Error("unreachable");
  };
}

class DetectionRace : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LogLines>();
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("detection-test", sink_));
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  struct Outcome {
    std::shared_ptr<presenter::Presenter> got;
    ms elapsed;
    std::shared_ptr<Shared> shared;
  };

  Outcome race(const ProbeSpec& keyboard, const ProbeSpec& scripted) {
    auto shared = std::make_shared<Shared>();
    DetectionProbes probes{
        {{"applescript", "AppleScript 模式", true, makeProbe(scripted, kScriptedName, shared, false)},
         {"keyboard", "键盘模式", false, makeProbe(keyboard, kKeyboardName, shared, true)}},
        scaled(8000),
        scaled(3000)};
    auto start = Clock::now();
    auto got = detectPresenterWith(probes);
    auto elapsed = std::chrono::duration_cast<ms>(Clock::now() - start);
    shared->raceReturned.Open();
    return {got, elapsed, shared};
  }

  // The detection lines logged so far.
  std::vector<std::string> detectionLines() {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines())
      if (line.starts_with("检测到演示文稿")) out.push_back(line);
    return out;
  }
  std::vector<std::string> panicLines() {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines())
      if (line.starts_with("[PANIC]")) out.push_back(line);
    return out;
  }

  std::shared_ptr<LogLines> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class DetectionTiming : public DetectionRace, public ::testing::WithParamInterface<TimingCase> {};

const TimingCase kTimingCases[] = {
    {"KeyboardFirstScriptedTwoSecondsLater", {When::At, 0}, {When::AfterKeyboard, 2000},
     Winner::Scripted, 2000},
    {"KeyboardFirstScriptedTooLate", {When::At, 0}, {When::AfterReturn}, Winner::Keyboard, 3000},
    {"OnlyScriptedAfterSevenSeconds", {When::Never}, {When::At, 7000}, Winner::Scripted, 7000},
    {"OnlyScriptedAfterNineSeconds", {When::Never}, {When::AfterReturn}, Winner::None, 8000},
    {"OnlyKeyboardAfterOneSecond", {When::At, 1000}, {When::Never}, Winner::Keyboard, 4000},
    {"ScriptedFirstIsTakenAtOnce", {When::AfterReturn}, {When::At, 1000}, Winner::Scripted, 1000},
    {"NothingFound", {When::Never}, {When::Never}, Winner::None, 8000},
};

TEST_P(DetectionTiming, PicksTheWinnerAndLogsIt) {
  const TimingCase& c = GetParam();
  auto out = race(c.keyboard, c.scripted);

  EXPECT_GE(out.elapsed, scaled(c.minElapsedMs)) << "returned before the waits ran out";
  auto lines = detectionLines();
  switch (c.want) {
    case Winner::None:
      EXPECT_EQ(out.got, nullptr);
      EXPECT_TRUE(lines.empty()) << lines.front();
      break;
    case Winner::Scripted:
      ASSERT_NE(out.got, nullptr);
      EXPECT_EQ(out.got->GetAppName(), kScriptedName);
      EXPECT_EQ(lines, std::vector<std::string>{"检测到演示文稿 (AppleScript 模式): Keynote"});
      break;
    case Winner::Keyboard:
      ASSERT_NE(out.got, nullptr);
      EXPECT_EQ(out.got->GetAppName(), kKeyboardName);
      EXPECT_EQ(lines,
                std::vector<std::string>{"检测到演示文稿 (键盘模式): Keynote (键盘模式)"});
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DetectionTiming, ::testing::ValuesIn(kTimingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The worker of a probe that answers after the race still delivers, ends and
// drops its presenter without closing it.
TEST_F(DetectionRace, LatePresenterIsDroppedUnclosed) {
  auto out = race({When::At, 0}, {When::AfterReturn});
  ASSERT_NE(out.got, nullptr);
  EXPECT_EQ(out.got->GetAppName(), kKeyboardName);

  bool dropped = false;
  for (auto end = Clock::now() + 30s; Clock::now() < end && !dropped;
       std::this_thread::sleep_for(10ms))
    dropped = out.shared->late->destroyed;
  EXPECT_TRUE(out.shared->lateAnswered) << "the held-back probe never answered";
  EXPECT_TRUE(dropped) << "the late presenter is still held after its worker ended";
  EXPECT_EQ(out.shared->late->closed, 0);
  EXPECT_EQ(detectionLines().size(), 1u);
}

struct PanicCase {
  const char* name;
  ProbeSpec keyboard;
  ProbeSpec scripted;
  Winner want;
  const char* panic;
};

void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.name; }

class DetectionPanic : public DetectionRace, public ::testing::WithParamInterface<PanicCase> {};

const PanicCase kPanicCases[] = {
    {"ScriptedProbeThrows", {When::At, 0}, {When::Throws}, Winner::Keyboard,
     "[PANIC] detect-applescript recovered: probe blew up"},
    {"KeyboardProbeThrows", {When::Throws}, {When::At, 500}, Winner::Scripted,
     "[PANIC] detect-keyboard recovered: probe blew up"},
    {"BothThrow", {When::Throws}, {When::Throws}, Winner::None, nullptr},
};

// A failing worker is caught by its guard and ends alone; the race goes on with
// the other probe.
TEST_P(DetectionPanic, WorkerFailureIsLoggedAndContained) {
  const PanicCase& c = GetParam();
  auto out = race(c.keyboard, c.scripted);
  auto panics = panicLines();
  switch (c.want) {
    case Winner::None:
      EXPECT_EQ(out.got, nullptr);
      EXPECT_EQ(panics.size(), 2u);
      for (const char* line : {"[PANIC] detect-applescript recovered: probe blew up",
                               "[PANIC] detect-keyboard recovered: probe blew up"})
        EXPECT_NE(std::find(panics.begin(), panics.end(), line), panics.end()) << line;
      break;
    case Winner::Scripted:
      ASSERT_NE(out.got, nullptr);
      EXPECT_EQ(out.got->GetAppName(), kScriptedName);
      EXPECT_EQ(panics, std::vector<std::string>{c.panic});
      break;
    case Winner::Keyboard:
      ASSERT_NE(out.got, nullptr);
      EXPECT_EQ(out.got->GetAppName(), kKeyboardName);
      EXPECT_EQ(panics, std::vector<std::string>{c.panic});
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DetectionPanic, ::testing::ValuesIn(kPanicCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A list as long as this platform's may be: several keyboard probes and more
// than one scripted one. Each probe answers after its delay (-1: never).
struct ListCase {
  const char* name;
  int unoMs, appleKeysMs, x11KeysMs;
  const char* wantLine;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class DetectionList : public DetectionRace, public ::testing::WithParamInterface<ListCase> {};

const ListCase kListCases[] = {
    // The second keyboard result does not end the wait for the scripted one.
    {"ScriptedAfterTwoKeyboardResults", 1000, 200, 0,
     "检测到演示文稿 (UNO 模式): LibreOffice Impress"},
    {"FirstKeyboardResultWins", -1, 500, 0, "检测到演示文稿 (键盘模式): Evince (键盘模式)"},
    {"ScriptedAlone", 300, -1, -1, "检测到演示文稿 (UNO 模式): LibreOffice Impress"},
};

TEST_P(DetectionList, ScriptedWinsWithinTheWaitAndItsModeIsLogged) {
  const ListCase& c = GetParam();
  auto probe = [](int delayMs, std::string name) {
    return [delayMs, name]() -> Result<std::shared_ptr<presenter::Presenter>> {
      if (delayMs < 0) return Error("no app found");
      std::this_thread::sleep_for(scaled(delayMs));
      return std::shared_ptr<presenter::Presenter>(
          std::make_shared<FakePresenter>(name, std::make_shared<Fate>()));
    };
  };
  DetectionProbes probes{{{"uno", "UNO 模式", true, probe(c.unoMs, "LibreOffice Impress")},
                          {"keyboard", "键盘模式", false, probe(c.appleKeysMs, "Keynote (键盘模式)")},
                          {"x11-keys", "键盘模式", false, probe(c.x11KeysMs, "Evince (键盘模式)")}},
                         scaled(8000),
                         scaled(3000)};
  auto got = detectPresenterWith(probes);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(detectionLines(), std::vector<std::string>{c.wantLine});
}

INSTANTIATE_TEST_SUITE_P(Table, DetectionList, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace polanvik::app
