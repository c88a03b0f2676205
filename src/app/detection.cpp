// Finding the running presentation, adopting it, and following slide changes
// made on the computer.
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "app/core.h"
#include "platform/process.h"
#include "util/log.h"
#include "util/task.h"

namespace polanvik::app {

using namespace std::chrono_literals;

namespace {

struct result {
  std::shared_ptr<presenter::Presenter> p;
  const presenter::Probe* probe;  // which one found it; the list outlives the race
};

// Holds the results as they come; workers never wait to deliver, and a late result
// stays unread when the caller has gone.
class DetectionQueue {
 public:
  void Put(result r) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::optional<result> Take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    result r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<result> items_;
};

// Workers get threads of their own: they run to their own end, however long
// the caller waits, and must not take the blocking pool's threads from it.
void startWorker(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] { recoverPanic(name, body); }).detach();
}

void broadcastAdopted(Core& core, const presenter::State& st) {
  broadcastSlideUpdate(core, st.CurrentSlide, st.TotalSlides, 1, st.Title, st.Notes, true);
}

std::shared_ptr<presenter::Presenter> announce(const result& r, PresenterSlot::Mode* mode) {
  LOG("检测到演示文稿 ({}): {}", r.probe->mode, r.p->GetAppName());
  if (mode)
    *mode = r.probe->scripted ? PresenterSlot::Mode::Scripted : PresenterSlot::Mode::Keyboard;
  return r.p;
}

}  // namespace

std::shared_ptr<presenter::Presenter> detectPresenterWith(const DetectionProbes& probes,
                                                          PresenterSlot::Mode* mode) {
  auto queue = std::make_shared<DetectionQueue>();
  // The workers may outlive this call: they keep the list alive.
  auto list = std::make_shared<const std::vector<presenter::Probe>>(probes.list);
  for (const auto& probe : *list) {
    startWorker("detect-" + probe.worker, [queue, list, probe = &probe] {
      auto p = probe->detect();
      if (p && *p) queue->Put({*p, probe});
    });
  }

  auto first = queue->Take(std::chrono::steady_clock::now() + probes.firstWait);
  if (!first) return nullptr;
  if (first->probe->scripted) return announce(*first, mode);
  // A scripted presenter reads titles and notes: give it a little longer to
  // win. Other keyboard results meanwhile lose to the first.
  auto deadline = std::chrono::steady_clock::now() + probes.secondWait;
  while (auto next = queue->Take(deadline))
    if (next->probe->scripted) return announce(*next, mode);
  return announce(*first, mode);
}

std::shared_ptr<presenter::Presenter> detectPresenter(Core& core, PresenterSlot::Mode* mode) {
  return detectPresenterWith(core.probes, mode);
}

void checkAccessibilityPermission() {
  // Without osascript (any desktop but macOS) there is no permission to ask about.
  if (platform::LookPath("osascript").empty()) return;
  auto run = platform::Run({.argv = {"osascript", "-e",
                                     "tell application \"System Events\" to return name of first "
                                     "process whose frontmost is true"}});
  if (run && run->success()) return;
  const std::string rule(60, '=');
  LOG("{}", rule);
  LOG("  ⚠️  辅助功能权限未授权");
  LOG("  键盘模式需要辅助功能权限才能控制演示文稿。");
  LOG("  请前往: 系统设置 → 隐私与安全性 → 辅助功能");
  LOG("  添加并启用「珀岚」应用。");
  LOG("  (AppleScript 模式不需要此权限)");
  LOG("{}", rule);
}

void startDetection(Core& core) {
  core.Go("detect-presenter", [&core] {
    LOG("正在后台检测演示文稿（支持 PowerPoint / Keynote / WPS）...");
    checkAccessibilityPermission();
    PresenterSlot::Mode mode{};
    auto p = detectPresenter(core, &mode);
    if (!p) {
      LOG("未检测到演示文稿（Demo 模式，稍后打开将自动检测）");
      return;
    }
    auto st = p->Start();
    if (!st) {
      LOG("检测到演示文稿但启动失败: {}", st.error());
      return;
    }
    if (!core.slot->Adopt(p, *st, mode)) return;
    LOG("已连接: {} (共 {} 页)", st->AppName, st->TotalSlides);
    broadcastAdopted(core, *st);
  });
}

namespace {

// While arrow keys drive the application, its scripting may answer later (a
// first UNO call can take seconds, a deck opened after the Start Center):
// the first scripted probe that answers takes over.
void upgradeTick(Core& core) {
  DetectionProbes scripted = core.probes;
  std::erase_if(scripted.list, [](const presenter::Probe& p) { return !p.scripted; });
  if (scripted.list.empty()) return;
  auto p = detectPresenterWith(scripted);
  if (!p) return;
  auto st = p->Start();
  if (!st) {
    (void)p->Close();
    return;
  }
  if (!core.slot->Upgrade(p, *st)) return;
  LOG("已连接: {} (共 {} 页)", st->AppName, st->TotalSlides);
  broadcastAdopted(core, *st);
}

void rescanTick(Core& core) {
  auto now = core.slot->CurrentMode();
  if (now == PresenterSlot::Mode::Keyboard) upgradeTick(core);
  if (now != PresenterSlot::Mode::Demo) return;
  PresenterSlot::Mode mode{};
  auto p = detectPresenter(core, &mode);
  if (!p) return;
  auto st = p->Start();
  if (!st) return;
  if (!core.slot->Adopt(p, *st, mode)) return;
  LOG("自动检测到演示文稿: {} (共 {} 页)", st->AppName, st->TotalSlides);
  broadcastAdopted(core, *st);
}

constexpr auto kPollPeriod = 500ms;
// While the presenter keeps failing (its application quit), the poll asks less often.
constexpr auto kPollBackoff = 2s;

// How many phone commands have started, or none while one runs or its
// refresh is still to come: what the presenter shows then is theirs to tell.
std::optional<uint64_t> quietCommands(SlideTracking& t) {
  std::lock_guard lock(t.refreshMu);
  if (t.commandsRunning > 0 || t.refreshing) return std::nullopt;
  return t.commandsStarted;
}

std::chrono::milliseconds pollTick(Core& core) {
  auto [ppt, hasPPT] = core.slot->Current();
  if (!hasPPT) return kPollPeriod;
  // A LAN command moves the presenter and then the room; reading both in
  // between would push the room one slide too far.
  std::lock_guard command(core.srv->Phones()->CommandMutex());
  SlideTracking& m = core.slides;
  auto before = quietCommands(m);
  if (!before) return kPollPeriod;
  auto current = ppt->GetCurrentSlide();
  if (!current) return kPollBackoff;
  // A relay command may have moved the presenter while it was read.
  if (quietCommands(m) != before) return kPollPeriod;
  int64_t roomSlide = core.srv->GetRoom()->GetState().CurrentSlide;
  if (*current == m.lastPolled || *current == m.lastRoomSlide) {
    m.lastRoomSlide = roomSlide;
    return kPollPeriod;
  }
  m.lastRoomSlide = roomSlide;
  auto total = ppt->GetTotalSlides();
  auto title = ppt->GetSlideTitle(*current);
  auto notes = ppt->GetNotes(*current);
  if (*current != roomSlide) {
    broadcastSlideUpdate(core, *current, total ? *total : 0, *current < roomSlide ? -1 : 1,
                         title ? *title : "", notes ? *notes : "", true);
  }
  m.lastPolled = *current;
  return kPollPeriod;
}

// `direction` 0: a change made on the computer, which way is read here; sent
// only when it moved anything.
// `whole`: sent even when the position stayed (the deck may be another).
void refreshSlide(Core& core, int64_t direction, bool whole) {
  std::lock_guard command(core.srv->Phones()->CommandMutex());
  auto [ppt, hasPPT] = core.slot->Current();
  auto current = ppt->GetCurrentSlide();
  if (!current) return;
  if (direction == 0) {
    int64_t roomSlide = core.srv->GetRoom()->GetState().CurrentSlide;
    if (!whole && *current == roomSlide && *current == core.slides.lastPolled) return;
    direction = *current < roomSlide ? -1 : 1;
  }
  auto total = ppt->GetTotalSlides();
  auto title = ppt->GetSlideTitle(*current);
  auto notes = ppt->GetNotes(*current);
  broadcastSlideUpdate(core, *current, total ? *total : 0, direction, title ? *title : "",
                       notes ? *notes : "", hasPPT);
  // Presenter and room agree on this slide now: the poll has nothing to read.
  core.slides.lastPolled = *current;
  core.slides.lastRoomSlide = *current;
}

// With refreshMu held: true when a refresh task has to be started.
// `direction` 0 (a change seen on the computer) never replaces the direction of
// a phone command whose refresh already waits: that refresh reads the screen anyway.
bool requestRefresh(SlideTracking& t, int64_t direction) {
  if (t.refreshing) {
    if (direction != 0 || !t.refreshQueued) t.refreshDirection = direction;
    t.refreshQueued = true;
    return false;
  }
  t.refreshDirection = direction;
  t.refreshing = true;
  return true;
}

void runRefreshes(Core& core) {
  SlideTracking& t = core.slides;
  core.Go("slide-refresh", [&core, &t] {
    for (;;) {
      int64_t dir;
      bool whole;
      {
        std::lock_guard lock(t.refreshMu);
        dir = t.refreshDirection;
        whole = std::exchange(t.wholeAsked, false);
        t.refreshQueued = false;
      }
      // Guarded on its own, so that a failed read never leaves `refreshing` set.
      recoverPanic("slide-refresh", [&] { refreshSlide(core, dir, whole); });
      std::lock_guard lock(t.refreshMu);
      if (!t.refreshQueued) {
        t.refreshing = false;
        return;
      }
    }
  });
}

}  // namespace

void slideCommandStarted(Core& core) {
  std::lock_guard lock(core.slides.refreshMu);
  ++core.slides.commandsRunning;
  ++core.slides.commandsStarted;
}

void slideCommandEnded(Core& core, int64_t direction) {
  bool start = false;
  {
    // One step with the count, so that the poll never sees the command
    // finished and its refresh not yet asked for.
    std::lock_guard lock(core.slides.refreshMu);
    --core.slides.commandsRunning;
    if (direction != 0) start = requestRefresh(core.slides, direction);
  }
  if (start) runRefreshes(core);
}

void refreshAfterCommand(Core& core, int64_t direction) {
  bool start;
  {
    std::lock_guard lock(core.slides.refreshMu);
    start = requestRefresh(core.slides, direction);
  }
  if (start) runRefreshes(core);
}

void refreshAfterComputerChange(Core& core) {
  bool start;
  {
    std::lock_guard lock(core.slides.refreshMu);
    if (core.slides.commandsRunning > 0) return;
    start = requestRefresh(core.slides, 0);
  }
  if (start) runRefreshes(core);
}

void refreshWhole(Core& core) {
  bool start;
  {
    std::lock_guard lock(core.slides.refreshMu);
    core.slides.wholeAsked = true;
    // A refresh already asked for keeps its direction; it now sends in any case.
    start = requestRefresh(core.slides, core.slides.refreshing ? core.slides.refreshDirection : 0);
  }
  if (start) runRefreshes(core);
}

void startRescanAndSlidePoll(Core& core) {
  core.Every(3s, "rescan", [&core] { rescanTick(core); });
  core.Repeat(kPollPeriod, "slide-poll", [&core] { return pollTick(core); });
}

}  // namespace polanvik::app
