#pragma once

// LibreOffice Impress driven through UNO. The UNO code lives in the helper
// program polanvik-uno (a long-lived child spoken to by JSON lines), so that
// polanvik itself neither links nor needs the office's libraries.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/json_lines.h"
#include "presenter/presenter.h"

namespace polanvik::presenter {

// A running soffice.bin of this user, as much of it as reaching it needs.
struct OfficeProcess {
  pid_t pid = 0;
  std::string programDir;        // folder of soffice.bin (and of the soffice launcher)
  std::string userInstallation;  // its -env:UserInstallation=... argument, or empty
  std::vector<std::string> env;  // its HOME and XDG_CONFIG_HOME, which choose its profile
  // "snap" or "flatpak" when it runs confined: its /tmp, where its pipes are,
  // is its own, and a launcher run from here would start a second office.
  std::string sandbox;
};

// The running offices of this user (zombies left out), from `procRoot`.
std::vector<OfficeProcess> findOffices(const std::string& procRoot = "/proc");

struct UnoOptions {
  std::string helper;  // path of polanvik-uno
  OfficeProcess office;
  std::string pipe;  // the pipe's name; the office opens /tmp/OSL_PIPE_<uid>_<pipe>
  std::chrono::milliseconds deadline{3000};  // per call
  // One slide picture; an office that takes longer is taken for hung.
  std::chrono::milliseconds pictureDeadline{5000};
};

class UnoPresenter final : public Presenter {
 public:
  explicit UnoPresenter(UnoOptions options);
  ~UnoPresenter() override;

  Error Close() override;
  std::string GetAppName() override { return "LibreOffice Impress"; }
  Result<int64_t> GetCurrentSlide() override;
  Result<std::string> GetNotes(int64_t index) override;
  Result<std::string> GetSlideTitle(int64_t index) override;
  Result<int64_t> GetTotalSlides() override;
  Error GoToSlide(int64_t index) override;
  Error NextSlide() override;
  Error PrevSlide() override;
  // Effect by effect, as the office's own clicker does.
  Result<std::optional<int64_t>> StepForward() override;
  Result<std::optional<int64_t>> StepBack() override;
  Result<State> Start() override;
  void SetChangeHandler(std::function<void()> onChange) override;
  void SetGoneHandler(std::function<void()> onGone) override;
  void SetDeckHandler(std::function<void()> onDeck) override;
  void SetWindowHandler(std::function<void()> onWindow) override;
  // The window of the deck's show while one runs (never a Presenter Console),
  // else the deck's own; the office's full-screen window, else its latest
  // one, when the office cannot say.
  uint64_t WindowId() override;
  // Slide pictures exported by the office into a folder only this user can enter.
  PictureKind Pictures() override { return PictureKind::Deck; }
  std::string PictureSource() override { return "impress"; }
  Result<Picture> Render(int64_t index, int width) override;
  std::string DeckStamp() override;
  bool CanBlank() override { return true; }
  Error Blank(BlankMode mode) override;

  // Starts the helper, has the office open its pipe when it has none yet, and
  // reads the first state, which the next Start returns.
  Error Open();

 private:
  using json = nlohmann::json;
  // `limit` 0: the per-call deadline.
  Result<json> call(json request, std::chrono::milliseconds limit = {});
  Result<State> readState(std::chrono::milliseconds limit = {});
  // With callMu_ held: the helper's reply, a call that timed out logged.
  Result<json> roundTrip(json request, std::chrono::steady_clock::time_point deadline);
  Error connect(std::chrono::steady_clock::time_point deadline);  // with callMu_ held
  // Runs the office's launcher with `option` ("--accept=", "--unaccept=") for our pipe.
  Error launcher(const std::string& option, std::chrono::milliseconds limit);
  void onEvent(const json& event);
  // Keeps the count last read; a different one from before tells the deck handler.
  void countRead(int64_t count);
  void deckChanged();
  void windowChanged();
  void gone();

  const UnoOptions opt_;
  std::timed_mutex callMu_;  // one request at a time; guards helper_'s start and stop
  platform::JsonLinesChild helper_;
  bool accepted_ = false;  // the office opened our pipe on our request; guarded by callMu_

  std::mutex mu_;  // everything below
  bool closed_ = false;
  bool goneSent_ = false;
  std::function<void()> onChange_;
  std::function<void()> onGone_;
  std::function<void()> onDeck_;
  std::function<void()> onWindow_;
  std::optional<int64_t> count_;
  std::optional<State> snapshot_;
  std::string pictureDir_;  // made on the first picture, removed on Close
  uint64_t pictures_ = 0;
  std::string stamp_;  // the document's last edit count read
};

}  // namespace polanvik::presenter
