/*
 * Keeps the one presenter the phones drive behind a mutex, switching between the demo and a real
 * presentation. Adopt and Upgrade swap a new presenter in through putLocked, which also points the
 * laser at its window, runs the watcher and updates the room. ReturnToDemo goes the other way.
 * Window ids are read off the lock and used only if the same presenter still holds the slot.
 */
#include "app/presenter_slot.h"

#include <utility>

namespace polanvik::app {

namespace {

// Slide count of the demo presenter, both at start and after each return to the demo.
constexpr int64_t kDemoSlides = 10;

void showInRoom(phone::Room& room, const presenter::State& st, bool hasPPT) {
  room.UpdateState([&](phone::SyncState& s) {
    s.CurrentSlide = st.CurrentSlide;
    s.TotalSlides = st.TotalSlides;
    s.HasPPT = hasPPT;
  });
}

}  // namespace

PresenterSlot::PresenterSlot(std::shared_ptr<phone::Room> room)
    : room_(std::move(room)), ppt_(presenter::NewNullPresenter(kDemoSlides)) {}

std::pair<PresenterSlot::PresenterPtr, bool> PresenterSlot::Current() const {
  std::lock_guard lock(mu_);
  return {ppt_, mode_ != Mode::Demo};
}

PresenterSlot::Mode PresenterSlot::CurrentMode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void PresenterSlot::SetWatcher(std::function<void(const PresenterPtr&)> watch) {
  std::lock_guard lock(mu_);
  watch_ = std::move(watch);
}

PresenterSlot::PresenterPtr PresenterSlot::putLocked(const PresenterPtr& p,
                                                     const presenter::State& st, uint64_t window,
                                                     Mode mode) {
  PresenterPtr old = std::exchange(ppt_, p);
  mode_ = mode;
  if (laser_) laser_->SetWindow(window);
  if (watch_) watch_(p);
  showInRoom(*room_, st, true);
  return old;
}

bool PresenterSlot::Adopt(const PresenterPtr& p, const presenter::State& st, Mode mode) {
  // Asked before the lock: finding the window may take a round trip to X.
  uint64_t window = p->WindowId();
  {
    std::lock_guard lock(mu_);
    // Only the demo gives way here; the demo that is replaced is closed while the lock is still
    // held.
    if (mode_ == Mode::Demo) {
      (void)putLocked(p, st, window, mode)->Close();
      return true;
    }
  }
  (void)p->Close();
  return false;
}

bool PresenterSlot::Upgrade(const PresenterPtr& p, const presenter::State& st) {
  uint64_t window = p->WindowId();
  PresenterPtr old;
  {
    std::lock_guard lock(mu_);
    // Only a keyboard presenter is replaced; otherwise old stays null, and that decides which
    // presenter is closed below.
    if (mode_ == Mode::Keyboard) old = putLocked(p, st, window, Mode::Scripted);
  }
  (void)(old ? old : p)->Close();
  return old != nullptr;
}

std::optional<PresenterSlot::Returned> PresenterSlot::ReturnToDemo(
    const std::weak_ptr<presenter::Presenter>& which) {
  PresenterPtr demo = presenter::NewNullPresenter(kDemoSlides);
  auto st = demo->Start();
  std::lock_guard lock(mu_);
  // An expired `which` locks to null, which never equals the held presenter, so a late gone report
  // changes nothing.
  if (mode_ == Mode::Demo || ppt_ != which.lock()) return std::nullopt;
  Returned back{ppt_, *st};
  ppt_ = demo;
  mode_ = Mode::Demo;
  if (laser_) laser_->SetWindow(0);
  showInRoom(*room_, *st, false);
  return back;
}

void PresenterSlot::AttachLaser(std::shared_ptr<overlay::LaserOverlay> laser) {
  // Detection runs already: the window is that of whichever presenter holds
  // the slot when the laser joins, and adoptions after it pass on their own.
  for (;;) {
    // The window is read off the lock; if another presenter took the slot meanwhile, the loop asks
    // the new one instead.
    auto ppt = Current().first;
    uint64_t window = ppt->WindowId();
    std::lock_guard lock(mu_);
    if (ppt_ != ppt) continue;
    laser_ = laser;
    laser_->SetWindow(window);
    return;
  }
}

void PresenterSlot::FollowWindow() {
  PresenterPtr ppt;
  {
    std::lock_guard lock(mu_);
    if (!laser_) return;  // nothing follows it: no lookup
    ppt = ppt_;
  }
  uint64_t window = ppt->WindowId();
  std::lock_guard lock(mu_);
  // Skipped when the slot changed hands during the lookup, because the newer presenter's window
  // was already passed on when it took the slot.
  if (ppt_ == ppt && laser_) laser_->SetWindow(window);
}

void PresenterSlot::Close() {
  std::lock_guard lock(mu_);
  (void)ppt_->Close();
}

}  // namespace polanvik::app
