#pragma once

// The scripted presenter: Keynote or Microsoft PowerPoint driven by AppleScript.
#include <atomic>
#include <chrono>
#include <map>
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
  // Three lines: the slide count, whether the document has unsaved changes
  // (empty when the application cannot say) and its file's path (empty when
  // it has none).
  std::string_view stamp{};
  // Writes one PNG per slide at or under the folder "%p" (an AppleScript
  // string literal, quotes included).
  std::string_view exportSlides{};
};

extern const AppScripts kKeynoteScripts;
extern const AppScripts kPowerPointScripts;

// How long one export of the whole deck may take.
inline constexpr std::chrono::seconds kExportTimeout{60};
// A failed export is tried again for the same deck only after this long.
inline constexpr std::chrono::seconds kExportRetry{30};
// The deck's stamp is read by script at most this often: it is asked on every
// slide update, under the command lock.
inline constexpr std::chrono::seconds kStampMaxAge{5};

class macOSPresenter final : public Presenter {
 public:
  explicit macOSPresenter(std::string appName,
                          std::chrono::milliseconds exportTimeout = kExportTimeout,
                          std::chrono::milliseconds stampMaxAge = kStampMaxAge)
      : appName_(std::move(appName)), exportTimeout_(exportTimeout), stampMaxAge_(stampMaxAge) {}
  ~macOSPresenter() override { (void)Close(); }

  Error Close() override;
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
  // The application exports the whole deck once into a private folder; each
  // picture is one of its files, scaled.
  PictureKind Pictures() override;
  std::string PictureSource() override;
  Result<Picture> Render(int64_t index, int width) override;
  std::string DeckStamp() override;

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

  // The deck as last read: stamp script and slide count.
  struct DeckKey {
    std::string stamp;
    int64_t count = -1;
    bool operator==(const DeckKey&) const = default;
  };
  struct Export {
    DeckKey key;
    std::string dir;
    std::map<int64_t, std::string> files;  // 1-based slide number → PNG
  };
  DeckKey deckKey();
  Result<Export> exportDeck(const DeckKey& key);
  Result<std::string> privateRoot();

  const std::chrono::milliseconds exportTimeout_;
  const std::chrono::milliseconds stampMaxAge_;
  std::atomic<bool> closed_ = false;
  std::mutex stampMu_;  // one stamp script at a time: a caller that waited takes its result
  std::mutex keyMu_;    // guards key_, keyAsked_
  DeckKey key_;
  std::optional<std::chrono::steady_clock::time_point> keyAsked_;
  std::mutex rootMu_;    // guards root_ and, with closed_, its removal
  std::string root_;     // the private folder, made at the first export
  std::mutex exportMu_;  // one export at a time; guards everything below
  std::optional<Export> export_;
  std::optional<DeckKey> failedKey_;
  std::chrono::steady_clock::time_point failedAt_;
  Error failure_;
};

}  // namespace polanvik::presenter
