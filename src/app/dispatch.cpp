// What phone messages from either transport do to the presentation and the laser dot.
#include "app/core.h"
#include "util/log.h"

namespace polanvik::app {

void broadcastSlideUpdate(Core& core, int64_t currentSlide, int64_t totalSlides, int64_t direction,
                          const std::string& title, const std::string& notes, bool hasPPT) {
  core.srv->BroadcastSlideUpdate(currentSlide, totalSlides, direction, title, notes, hasPPT);
  core.cloudClient->SendSlideUpdate(currentSlide, totalSlides, direction, title, notes, hasPPT);
  if (core.stage) core.stage->SlideChanged();
}

namespace {

// A clicker's step; true when it stayed on the slide the phones were last told of.
bool step(presenter::Presenter& ppt, int64_t before, bool forward, Error& err) {
  auto shown = forward ? ppt.StepForward() : ppt.StepBack();
  if (!shown) {
    err = shown.error();
    return false;
  }
  return *shown && **shown == before;
}

phone::SlideOutcome handleSlideCmd(Core& core, const phone::SlideCmdPayload& cmd) {
  auto ppt = core.slot->Current().first;
  int64_t before = core.srv->GetRoom()->GetState().CurrentSlide;
  slideCommandStarted(core);
  Error err;
  bool stayed = false;
  int64_t direction = 0;  // 0: no presenter operation
  // A clicker's next or previous on a blank screen only brings the slide back.
  bool resumed = core.stage &&
                 (cmd.Action == "goto" || cmd.Action == "next" || cmd.Action == "prev") &&
                 core.stage->ResumeIfBlank();
  if (resumed && cmd.Action != "goto") {
    LOG("[SlideCmd] 收到翻页指令: {}, 先恢复黑屏/白屏", cmd.Action);
    slideCommandEnded(core, 0);
    return phone::SlideOutcome::StayedOnSlide;
  }
  if (cmd.Action == "goto") {
    LOG("[SlideCmd] 收到翻页指令: 跳转到 {}, app={}", cmd.Index, ppt->GetAppName());
    // The way the room steps for a goto: forward only to a later slide.
    direction = before < cmd.Index ? 1 : -1;
    err = ppt->GoToSlide(cmd.Index);
  } else if (cmd.Action == "next") {
    LOG("[SlideCmd] 收到翻页指令: 下一页, app={}", ppt->GetAppName());
    direction = 1;
    stayed = step(*ppt, before, true, err);
  } else if (cmd.Action == "prev") {
    LOG("[SlideCmd] 收到翻页指令: 上一页, app={}", ppt->GetAppName());
    direction = -1;
    stayed = step(*ppt, before, false, err);
  }
  // The short answer tells a LAN phone only the position; title and notes of
  // the new slide follow from the presenter, to both transports. A step
  // within the slide changes neither.
  slideCommandEnded(core, err || stayed ? 0 : direction);
  if (err) {
    LOG("PPT 操作失败: {}", err);
    // The screen may have moved all the same: the phones are told where it is
    // now, and nothing when it stayed where they think it is.
    refreshAfterCommand(core, 0);
    return phone::SlideOutcome::Failed;
  }
  LOG("[SlideCmd] 操作成功");
  return stayed ? phone::SlideOutcome::StayedOnSlide : phone::SlideOutcome::Stepped;
}

// What a phone that asks is told: the presenter's position, count, title and
// notes, read without moving anything (a goto would start a show that is not
// running). Under the command mutex, so a command half done is not read.
phone::SlideUpdatePayload readFullState(Core& core) {
  std::lock_guard command(core.srv->Phones()->CommandMutex());
  auto [ppt, hasPPT] = core.slot->Current();
  phone::SyncState room = core.srv->GetRoom()->GetState();
  phone::SlideUpdatePayload out{room.CurrentSlide, room.TotalSlides, 0, "", "", hasPPT};
  auto current = ppt->GetCurrentSlide();
  if (!current) return out;
  out.CurrentSlide = *current;
  if (auto total = ppt->GetTotalSlides()) out.TotalSlides = *total;
  if (auto title = ppt->GetSlideTitle(*current)) out.Title = *title;
  if (auto notes = ppt->GetNotes(*current)) out.Notes = *notes;
  return out;
}

// One instance per transport; both drive the same dot, each showing it where
// its own phone left it.
std::pair<server::Server::LaserMoveHandler, server::Server::LaserActiveHandler> laserHandlers(
    Core& core, phone::Via via) {
  auto move = [&core](double x, double y) { core.laser->Move(x, y); };
  auto active = [&core, via](bool on, const std::string& color) {
    if (!on) {
      core.laser->Hide();
      return;
    }
    if (!color.empty()) core.laser->SetColor(color);
    auto at = core.srv->Phones()->Laser(via);
    core.laser->Show(at.X, at.Y);
    // The laser switched on: the show may have opened on another screen.
    followPresenterWindow(core);
  };
  return {move, active};
}

}  // namespace

void installSlideHandlers(Core& core) {
  auto handler = [&core](const phone::SlideCmdPayload& cmd) { return handleSlideCmd(core, cmd); };
  core.srv->SetSlideHandler(handler);
  core.cloudClient->SetSlideHandler(handler);
  auto state = [&core] { return readFullState(core); };
  core.srv->Phones()->SetStateHandler(phone::Via::Lan, state);
  core.srv->Phones()->SetStateHandler(phone::Via::Relay, state);
  core.srv->Phones()->SetStageHandlers(
      phone::Via::Lan, [&core](const auto& conn) { core.stage->Hello(conn); },
      [&core](const auto& conn, const std::string& mode) { core.stage->Blank(conn, mode); });
}

void installLaserHandlers(Core& core) {
  auto [lanMove, lanActive] = laserHandlers(core, phone::Via::Lan);
  core.srv->SetLaserHandlers(lanMove, lanActive);
  auto [cloudMove, cloudActive] = laserHandlers(core, phone::Via::Relay);
  core.cloudClient->SetLaserHandlers(cloudMove, cloudActive);
  core.srv->SetPhoneDisconnectHandler([&core] { core.laser->Hide(); });
}

void installCloudPhoneHandlers(Core& core) {
  auto connect = [&core] {
    {
      std::lock_guard lock(core.cloudPhoneMu);
      core.cloudPhoneConnected = true;
    }
    LOG("[CloudRelay] 手机已连接");
    auto [ppt, hasPPT] = core.slot->Current();
    phone::SyncState state = core.srv->GetRoom()->GetState();
    if (hasPPT) {
      auto current = ppt->GetCurrentSlide();
      state.CurrentSlide = current ? *current : 0;
      auto total = ppt->GetTotalSlides();
      state.TotalSlides = total ? *total : 0;
      state.HasPPT = true;
    }
    // Only the copy says so: the room's flag keeps describing the LAN phone.
    state.PhoneConnected = true;
    // The relay phone's own dot, not where the LAN phone left it.
    auto spot = core.srv->Phones()->Laser(phone::Via::Relay);
    state.LaserX = spot.X;
    state.LaserY = spot.Y;
    core.cloudClient->SendState(state);
  };
  auto disconnect = [&core] {
    {
      std::lock_guard lock(core.cloudPhoneMu);
      core.cloudPhoneConnected = false;
    }
    if (core.laser) core.laser->Hide();
    LOG("[CloudRelay] 手机已断开");
  };
  core.cloudClient->SetPhoneHandlers(connect, disconnect);
}

}  // namespace polanvik::app
