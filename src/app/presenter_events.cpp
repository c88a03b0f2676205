// What a presenter tells the core by itself: a slide change made on the
// computer, or its application gone away.
#include "app/core.h"
#include "util/log.h"

namespace polanvik::app {

namespace {

// Back to the demo presenter; "rescan" then looks for a presentation again.
void returnToDemo(Core& core, const std::weak_ptr<presenter::Presenter>& which) {
  auto back = core.slot->ReturnToDemo(which);
  if (!back) return;
  LOG("演示文稿已不可用: {}（回到 Demo 模式，稍后打开将自动检测）", back->old->GetAppName());
  (void)back->old->Close();
  const presenter::State& st = back->demo;
  broadcastSlideUpdate(core, st.CurrentSlide, st.TotalSlides, 1, st.Title, st.Notes, false);
}

void watchPresenter(Core& core, const std::shared_ptr<presenter::Presenter>& p) {
  std::weak_ptr<presenter::Presenter> weak = p;
  p->SetChangeHandler([&core] { refreshAfterComputerChange(core); });
  p->SetDeckHandler([&core] { refreshWhole(core); });
  p->SetWindowHandler([&core] { followPresenterWindow(core); });
  p->SetGoneHandler(
      [&core, weak] { core.Go("presenter-gone", [&core, weak] { returnToDemo(core, weak); }); });
}

}  // namespace

void makePresenterSlot(Core& core) {
  core.slot = std::make_unique<PresenterSlot>(core.srv->GetRoom());
  core.slot->SetWatcher([&core](const auto& p) { watchPresenter(core, p); });
  core.stage =
      std::make_unique<stage::Hub>(core.srv->GetRoom(), [&core] { return core.slot->Current(); });
}

}  // namespace polanvik::app
