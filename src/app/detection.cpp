// Finding the running presentation, adopting it, and following slide changes
// made on the computer.
#include <condition_variable>
#include <deque>
#include <thread>

#include "app/core.h"
#include "platform/process.h"
#include "util/log.h"
#include "util/task.h"

namespace polanvik::app {

using namespace std::chrono_literals;

namespace {

struct result {
  std::shared_ptr<presenter::Presenter> p;
  std::string kind;  // "applescript" or "keyboard"
};

// Holds up to two results; workers never wait to deliver, and a late result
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

void adopt(Core& core, const std::shared_ptr<presenter::Presenter>& p) {
  std::lock_guard lock(core.pptMu);
  (void)core.ppt->Close();
  core.ppt = p;
  core.hasPPT = true;
}

void seedRoomAndBroadcast(Core& core, const presenter::State& st) {
  core.srv->GetRoom()->UpdateState([&](server::SyncState& s) {
    s.CurrentSlide = st.CurrentSlide;
    s.TotalSlides = st.TotalSlides;
    s.HasPPT = true;
  });
  broadcastSlideUpdate(core, st.CurrentSlide, st.TotalSlides, 1, st.Title, st.Notes, true);
}

}  // namespace

std::shared_ptr<presenter::Presenter> detectPresenterWith(const DetectionProbes& probes) {
  auto queue = std::make_shared<DetectionQueue>();
  startWorker("detect-applescript", [queue, probe = probes.scripted] {
    auto p = probe();
    if (p && *p) queue->Put({*p, "applescript"});
  });
  startWorker("detect-keyboard", [queue, probe = probes.keyboard] {
    auto p = probe();
    if (p && *p) queue->Put({*p, "keyboard"});
  });

  auto first = queue->Take(std::chrono::steady_clock::now() + probes.firstWait);
  if (!first) return nullptr;
  if (first->kind == "applescript") {
    LOG("检测到演示文稿 (AppleScript 模式): {}", first->p->GetAppName());
    return first->p;
  }
  // The scripted presenter reads titles and notes: give it a little longer to win.
  auto second = queue->Take(std::chrono::steady_clock::now() + probes.secondWait);
  if (second && second->kind == "applescript") {
    LOG("检测到演示文稿 (AppleScript 模式): {}", second->p->GetAppName());
    return second->p;
  }
  LOG("检测到演示文稿 (键盘模式): {}", first->p->GetAppName());
  return first->p;
}

std::shared_ptr<presenter::Presenter> detectPresenter(Core&) {
  return detectPresenterWith({presenter::NewPresenter, presenter::TryDetectKeyboardPresenter});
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
    auto p = detectPresenter(core);
    if (!p) {
      LOG("未检测到演示文稿（Demo 模式，稍后打开将自动检测）");
      return;
    }
    auto st = p->Start();
    if (!st) {
      LOG("检测到演示文稿但启动失败: {}", st.error());
      return;
    }
    adopt(core, p);
    LOG("已连接: {} (共 {} 页)", st->AppName, st->TotalSlides);
    seedRoomAndBroadcast(core, *st);
  });
}

namespace {

void rescanTick(Core& core) {
  if (core.Current().second) return;
  auto p = detectPresenter(core);
  if (!p) return;
  auto st = p->Start();
  if (!st) return;
  LOG("自动检测到演示文稿: {} (共 {} 页)", st->AppName, st->TotalSlides);
  adopt(core, p);
  seedRoomAndBroadcast(core, *st);
}

struct PollMemory {
  int64_t lastPolled = -1;
  int64_t lastRoomSlide = -1;
};

void pollTick(Core& core, PollMemory& m) {
  auto [ppt, hasPPT] = core.Current();
  if (!hasPPT) return;
  // A LAN command moves the presenter and then the room; reading both in
  // between would push the room one slide too far.
  std::lock_guard command(core.srv->CommandMutex());
  auto current = ppt->GetCurrentSlide();
  if (!current) return;
  int64_t roomSlide = core.srv->GetRoom()->GetState().CurrentSlide;
  if (*current == m.lastPolled || *current == m.lastRoomSlide) {
    m.lastRoomSlide = roomSlide;
    return;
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
}

}  // namespace

void startRescanAndSlidePoll(Core& core) {
  core.Every(3s, "rescan", [&core] { rescanTick(core); });
  auto memory = std::make_shared<PollMemory>();
  core.Every(500ms, "slide-poll", [&core, memory] { pollTick(core, *memory); });
}

}  // namespace polanvik::app
