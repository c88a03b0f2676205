#pragma once

// The presenter in place: which presentation the phones drive, whether it is
// a real one or the demo, the room's slides that go with it and the window the
// laser dot follows. Detection, the rescan, "/api/detect", the return to the
// demo and the laser all change it here and nowhere else.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "overlay/overlay.h"
#include "phone/room.h"
#include "presenter/presenter.h"

namespace polanvik::app {

class PresenterSlot {
 public:
  using PresenterPtr = std::shared_ptr<presenter::Presenter>;
  // How the presenter in place is driven: the demo, arrow keys only, or
  // through the application's scripting (titles, notes, count).
  enum class Mode { Demo, Keyboard, Scripted };

  // Starts out holding the demo presenter; `room` is the LAN phones' room,
  // whose slide count and presentation flag follow the slot.
  explicit PresenterSlot(std::shared_ptr<phone::Room> room);
  PresenterSlot(const PresenterSlot&) = delete;
  PresenterSlot& operator=(const PresenterSlot&) = delete;

  // The presenter and whether it is a real presentation, read together.
  std::pair<PresenterPtr, bool> Current() const;
  Mode CurrentMode() const;

  // Run with every presentation as it takes the slot (before anyone else can
  // see it there), to hook its own reports.
  void SetWatcher(std::function<void(const PresenterPtr&)> watch);

  // Puts `p`, started and showing `st`, in place of the demo; the room takes
  // its slides at the same moment. Detections overlap and each takes seconds,
  // so the slot decides at this moment: while a presentation holds it, `p` is
  // closed and false returned.
  bool Adopt(const PresenterPtr& p, const presenter::State& st, Mode mode = Mode::Scripted);
  // Puts the scripted presenter `p`, started and showing `st`, in place of a
  // keyboard presenter, which is closed. Otherwise (the demo or a scripted
  // presenter holds the slot) `p` is closed and false returned.
  bool Upgrade(const PresenterPtr& p, const presenter::State& st);

  struct Returned {
    PresenterPtr old;       // still to be closed by the caller (may take seconds)
    presenter::State demo;  // what the demo shows now
  };
  // Back to a fresh demo presenter while `which` still holds the slot; the
  // room shows the demo's slides under the same lock, so "/api/status" never
  // pairs the demo with the old deck's count. Nothing when `which` had gone.
  std::optional<Returned> ReturnToDemo(const std::weak_ptr<presenter::Presenter>& which);

  // The laser joins once it runs; from then on it follows the window of
  // whichever presenter holds the slot (0, the demo's: the primary screen).
  void AttachLaser(std::shared_ptr<overlay::LaserOverlay> laser);
  // Asks the presenter in place for its window again (a round trip to X, off
  // the lock) and passes it on while that presenter still holds the slot.
  void FollowWindow();

  // Shutdown: closes whatever holds the slot.
  void Close();

 private:
  const std::shared_ptr<phone::Room> room_;
  // Puts `p` in place with the lock held; the presenter it replaced.
  PresenterPtr putLocked(const PresenterPtr& p, const presenter::State& st, uint64_t window,
                         Mode mode);

  // Guards ppt_, mode_, laser_ and watch_; the room's slide count and
  // presentation flag are changed only while it is held.
  mutable std::mutex mu_;
  PresenterPtr ppt_;
  Mode mode_ = Mode::Demo;
  std::shared_ptr<overlay::LaserOverlay> laser_;
  std::function<void(const PresenterPtr&)> watch_;
};

}  // namespace polanvik::app
