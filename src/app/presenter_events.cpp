// What a presenter tells the core by itself: a slide change made on the
// computer, or its application gone away.
#include "app/core.h"
#include "util/log.h"

namespace polanvik::app {

namespace {

// Back to the demo presenter; "rescan" then looks for a presentation again.
// The room's state changes under the same lock as the slot, before the old
// presenter is closed (which may take seconds): "/api/status" never shows the
// demo with the old deck's slides.
void returnToDemo(Core& core, const std::weak_ptr<presenter::Presenter>& which) {
  std::shared_ptr<presenter::Presenter> old;
  std::shared_ptr<presenter::Presenter> demo = presenter::NewNullPresenter(10);
  auto st = demo->Start();
  {
    std::lock_guard lock(core.pptMu);
    if (!core.hasPPT || core.ppt != which.lock()) return;
    old = core.ppt;
    core.ppt = demo;
    core.hasPPT = false;
    laserFollowsLocked(core, 0);
    core.srv->GetRoom()->UpdateState([&](server::SyncState& s) {
      s.CurrentSlide = st->CurrentSlide;
      s.TotalSlides = st->TotalSlides;
      s.HasPPT = false;
    });
  }
  LOG("演示文稿已不可用: {}（回到 Demo 模式，稍后打开将自动检测）", old->GetAppName());
  (void)old->Close();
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
