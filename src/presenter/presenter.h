#pragma once

// Control of a presentation application behind one interface. Slide positions
// crossing it are 0-based. Implementations tolerate overlapping calls from
// several threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/error.h"

namespace polanvik::presenter {

struct State {
  int64_t CurrentSlide = 0;
  int64_t TotalSlides = 0;
  std::string AppName;
  std::string Title;
  std::string Notes;
};

// A picture of one slide, encoded.
struct Picture {
  std::string bytes;
  std::string type;  // "image/png", "image/jpeg" or "image/svg+xml"
};

// Where a presenter's slide pictures come from.
enum class PictureKind {
  None,    // it cannot make any
  Deck,    // any slide of the deck (the office's export, the demo's drawing)
  Screen,  // only the slide on show, as it is on screen
};

enum class BlankMode { None, Black, White };

class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual Error Close() = 0;
  virtual std::string GetAppName() = 0;
  virtual Result<int64_t> GetCurrentSlide() = 0;
  virtual Result<std::string> GetNotes(int64_t index) = 0;
  virtual Result<std::string> GetSlideTitle(int64_t index) = 0;
  virtual Result<int64_t> GetTotalSlides() = 0;
  virtual Error GoToSlide(int64_t index) = 0;
  virtual Error NextSlide() = 0;
  virtual Error PrevSlide() = 0;
  virtual Result<State> Start() = 0;
  // A clicker's next and previous: the next (previous) on-click effect of
  // the slide on show, the slide after (before) once it has none left. The
  // slide on show afterwards when the step reads it at no extra cost, else
  // nothing. Presenters without effects step whole slides.
  virtual Result<std::optional<int64_t>> StepForward() {
    if (auto err = NextSlide()) return err;
    return std::optional<int64_t>();
  }
  virtual Result<std::optional<int64_t>> StepBack() {
    if (auto err = PrevSlide()) return err;
    return std::optional<int64_t>();
  }
  // Slide pictures. `Render` draws slide `index` `width` pixels wide at the
  // deck's own aspect ratio; it may block (an office exporting) up to the
  // presenter's own deadline. `PictureSource` names the kind for the phone.
  virtual PictureKind Pictures() { return PictureKind::None; }
  virtual std::string PictureSource() { return "none"; }
  virtual Result<Picture> Render(int64_t index, int width) {
    (void)index;
    (void)width;
    return Error("no slide pictures");
  }
  // PictureKind::Screen: the slide on show as it is on screen, `width` pixels wide.
  virtual Result<Picture> Capture(int width) {
    (void)width;
    return Error("no picture of the screen");
  }
  // Changes whenever the deck's content may have changed (an edit saved or
  // not); empty for presenters that cannot tell.
  virtual std::string DeckStamp() { return {}; }
  // Blanks the audience's screen and brings it back.
  virtual bool CanBlank() { return false; }
  virtual Error Blank(BlankMode mode) {
    (void)mode;
    return Error("blanking the screen is not available");
  }
  // The X11 window that shows the presentation, 0 when unknown.
  virtual uint64_t WindowId() { return 0; }
  // A presenter that hears of slide changes made on the computer calls
  // `onChange` (from a thread of its own, so the handler must not block);
  // the others never call it and leave the slide poll to notice.
  virtual void SetChangeHandler(std::function<void()> onChange) { (void)onChange; }
  // A presenter that can tell calls `onDeck` when what the phones know of the
  // deck may be stale as a whole: another deck is driven now, or slides were
  // added or removed. The same thread rules as above.
  virtual void SetDeckHandler(std::function<void()> onDeck) { (void)onDeck; }
  // A presenter that can tell calls `onWindow` when the window that shows the
  // presentation may be another now (a show started or ended, another deck
  // driven); the same thread rules as above.
  virtual void SetWindowHandler(std::function<void()> onWindow) { (void)onWindow; }
  // Called once when the application or its presentation is gone for good
  // (quit, killed, the document closed); the same thread rules as above.
  virtual void SetGoneHandler(std::function<void()> onGone) { (void)onGone; }
};

// The in-memory demo presentation used until a real one is found.
std::shared_ptr<Presenter> NewNullPresenter(int64_t totalSlides);

// Keynote or Microsoft PowerPoint with a presentation open, driven by
// AppleScript and already started; PowerPoint first when both qualify. Its
// first Start returns the snapshot this probe read instead of reading again.
Result<std::shared_ptr<Presenter>> NewPresenter();

// Any running presentation application (PowerPoint, Keynote, WPS Office) that
// answers scripting, moved by arrow keystrokes. Prints one line on standard
// output when it finds one. Start is left to the caller.
Result<std::shared_ptr<Presenter>> TryDetectKeyboardPresenter();

// LibreOffice Impress with a presentation open, driven through UNO by the
// helper program polanvik-uno (Linux). Its first Start returns the snapshot
// this probe read.
Result<std::shared_ptr<Presenter>> NewUnoPresenter();

// One way of finding a running presentation; the application core races this
// platform's probes.
struct Probe {
  std::string worker;  // the probe's task is named "detect-<worker>"
  std::string mode;  // in the log line "检测到演示文稿 (<mode>): <app>", e.g. "键盘模式"
  bool scripted = false;  // reads titles and notes: wins over a keyboard result that came first
  std::function<Result<std::shared_ptr<Presenter>>()> detect;
};

// This platform's probes, scripted ones first.
std::vector<Probe> PlatformProbes();

// Which known presentation processes run, as one line of JSON:
// {"PowerPoint":"no","Keynote":"YES","WPS/金山":"no"}.
std::string DebugProcesses();

}  // namespace polanvik::presenter
