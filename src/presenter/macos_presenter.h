#pragma once

// The scripted presenter: Keynote or Microsoft PowerPoint driven by AppleScript.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "presenter/presenter.h"

namespace polanvik::presenter {

// One application's scripts. "%d" stands for a 1-based slide number, "%s" for
// "next" or "previous".
struct AppScripts {
  std::string_view count{};
  std::string_view current{};
  std::string_view title{};
  std::string_view notes{};
  std::string_view next{};      // Keynote only
  std::string_view previous{};  // Keynote only
  std::string_view step{};      // PowerPoint only: next and previous in one template
  std::string_view gotoSlide{};
  // PowerPoint only: "%s" is "black screen", "white screen" or "running";
  // prints "no show" when no slide show runs.
  std::string_view blank{};
};

extern const AppScripts kKeynoteScripts;
extern const AppScripts kPowerPointScripts;

class macOSPresenter final : public Presenter {
 public:
  explicit macOSPresenter(std::string appName) : appName_(std::move(appName)) {}

  Error Close() override { return {}; }
  std::string GetAppName() override { return appName_; }
  Result<int64_t> GetCurrentSlide() override;
  Result<std::string> GetNotes(int64_t index) override;
  Result<std::string> GetSlideTitle(int64_t index) override;
  Result<int64_t> GetTotalSlides() override;
  Error GoToSlide(int64_t index) override;
  Error NextSlide() override;
  Error PrevSlide() override;
  Result<State> Start() override;
  // PowerPoint sets its show's state; Keynote takes its b and w keys.
  bool CanBlank() override { return scripts() != nullptr; }
  Error Blank(BlankMode mode) override;

  std::string getSlideScript(std::string_view direction) const;
  std::string getGotoScript(int64_t number) const;

  // The next Start returns `state` instead of reading again: detection's probe
  // has just read it, and a deck's scripts are slow.
  void keepSnapshot(State state);

 private:
  const AppScripts* scripts() const;
  Error unsupported() const;
  Result<std::string> readText(std::string_view scriptTemplate, int64_t index);
  Result<State> readState();

  const std::string appName_;
  std::mutex mu_;  // guards snapshot_
  std::optional<State> snapshot_;
  std::mutex blankMu_;                 // guards blank_
  BlankMode blank_ = BlankMode::None;  // Keynote's toggle
};

}  // namespace polanvik::presenter
