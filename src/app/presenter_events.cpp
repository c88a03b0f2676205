// What a presenter tells the core by itself: a slide change made on the
// computer, or its application gone away.
#include "app/core.h"
#include "util/log.h"

namespace polanvik::app {

namespace {

// Back to the demo presenter; "rescan" then looks for a presentation again.
void returnToDemo(Core& core, const std::weak_ptr<presenter::Presenter>& which) {
  std::shared_ptr<presenter::Presenter> old;
  std::shared_ptr<presenter::Presenter> demo = presenter::NewNullPresenter(10);
  {
    std::lock_guard lock(core.pptMu);
    if (!core.hasPPT || core.ppt != which.lock()) return;
    old = core.ppt;
    core.ppt = demo;
    core.hasPPT = false;
    laserFollowsLocked(core, 0);
  }
  LOG("演示文稿已不可用: {}（回到 Demo 模式，稍后打开将自动检测）", old->GetAppName());
  (void)old->Close();
  auto st = demo->Start();
  core.srv->GetRoom()->UpdateState([&](server::SyncState& s) {
    s.CurrentSlide = st->CurrentSlide;
    s.TotalSlides = st->TotalSlides;
    s.HasPPT = false;
  });
  broadcastSlideUpdate(core, st->CurrentSlide, st->TotalSlides, 1, st->Title, st->Notes, false);
}

}  // namespace

void watchPresenter(Core& core, const std::shared_ptr<presenter::Presenter>& p) {
  std::weak_ptr<presenter::Presenter> weak = p;
  p->SetChangeHandler([&core] { refreshAfterComputerChange(core); });
  p->SetGoneHandler([&core, weak] {
    core.Go("presenter-gone", [&core, weak] { returnToDemo(core, weak); });
  });
}

}  // namespace polanvik::app
