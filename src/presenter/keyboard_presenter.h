#pragma once

// The keyboard presenter: any presentation application, moved by arrow keys
// that System Events presses after bringing the application to the front.
// The counter is kept here; a subclass may press the keys another way.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "presenter/presenter.h"

namespace polanvik::presenter {

class KeyboardPresenter : public Presenter {
 public:
  explicit KeyboardPresenter(std::string appName) : appName_(std::move(appName)) {}

  Error Close() override { return {}; }
  std::string GetAppName() override;
  Result<int64_t> GetCurrentSlide() override { return currentSlide_.load(); }
  Result<std::string> GetNotes(int64_t index) override;
  Result<std::string> GetSlideTitle(int64_t index) override;
  Result<int64_t> GetTotalSlides() override { return totalSlides_; }
  Error GoToSlide(int64_t index) override;
  Error NextSlide() override;
  Error PrevSlide() override;
  Result<State> Start() override;
  // The apps' own keys: "b" black, "w" white, the same key again back.
  bool CanBlank() override;
  Error Blank(BlankMode mode) override;

  // Presses "right", "left", "b" or "w" in the application, `times` times in one script.
  virtual Error keystroke(std::string_view key, int64_t times = 1);

 private:
  std::mutex blankMu_;
  BlankMode blank_ = BlankMode::None;
  const std::string appName_;
  const int64_t totalSlides_ = 0;  // the slide count cannot be read
  std::atomic<int64_t> currentSlide_{0};
};

// Moves a screen blanked by toggle keys from `shown` to `want`: the key of the
// colour on show brings the slide back, the key of the wanted colour blanks.
// `shown` follows each key pressed.
Error toggleBlank(BlankMode& shown, BlankMode want,
                  const std::function<Error(std::string_view key)>& press);

// Application name of the first running presentation process, or "".
std::string detectAnyPresentationApp();
bool appIsRunning(const std::string& name);
// The script that brings `appName` to the front and presses key `code`.
std::string keystrokeScript(std::string_view appName, int code);
// The same, pressing the key `times` times.
std::string repeatedKeystrokeScript(std::string_view appName, int code, int64_t times);

// The most keys one "go to slide" presses.
inline constexpr int64_t kMaxGotoKeys = 500;
// Whether the application answers a script within 5 s.
Error verifyKeyboardApp(const std::string& name);

// This platform's own entries of DebugProcesses, each `"name":"YES"` or
// `"name":"no"`, comma-separated; "" where there are none.
std::string platformDebugProcesses();

}  // namespace polanvik::presenter
