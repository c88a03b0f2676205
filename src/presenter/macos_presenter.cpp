#include "presenter/macos_presenter.h"

#include <fmt/format.h>

#include <algorithm>

#include "presenter/keyboard_presenter.h"
#include "presenter/osascript.h"

namespace polanvik::presenter {

const AppScripts kKeynoteScripts{
    .count =
        "\n\t\t\ttell application \"Keynote\"\n\t\t\t\treturn count of slides of front "
        "document\n\t\t\tend tell\n\t\t",
    .current =
        "\n\t\t\ttell application \"Keynote\"\n\t\t\t\tif playing then\n\t\t\t\t\tset theShow to "
        "slideshow of front document\n\t\t\t\t\treturn current slide index of "
        "theShow\n\t\t\t\telse\n\t\t\t\t\treturn 1\n\t\t\t\tend if\n\t\t\tend tell\n\t\t",
    .title =
        "\n\t\t\ttell application \"Keynote\"\n\t\t\t\ttry\n\t\t\t\t\tset slideName to name of "
        "slide %d of front document\n\t\t\t\t\treturn slideName\n\t\t\t\ton "
        "error\n\t\t\t\t\treturn \"\"\n\t\t\t\tend try\n\t\t\tend tell\n\t\t",
    .notes =
        "\n\t\t\ttell application \"Keynote\"\n\t\t\t\ttry\n\t\t\t\t\tset noteText to notes of "
        "slide %d of front document\n\t\t\t\t\treturn noteText\n\t\t\t\ton error\n\t\t\t\t\treturn "
        "\"\"\n\t\t\t\tend try\n\t\t\tend tell\n\t\t",
    .next =
        "\n\t\t\t\ttell application \"Keynote\"\n\t\t\t\t\tif not playing then\n\t\t\t\t\t\tstart "
        "front document\n\t\t\t\t\tend if\n\t\t\t\t\tshow next slide of front "
        "document\n\t\t\t\tend tell\n\t\t\t",
    .previous =
        "\n\t\t\ttell application \"Keynote\"\n\t\t\t\tif not playing then\n\t\t\t\t\tstart front "
        "document\n\t\t\t\tend if\n\t\t\t\tshow previous slide of front document\n\t\t\tend "
        "tell\n\t\t",
    .gotoSlide =
        "\n\t\t\ttell application \"Keynote\"\n\t\t\t\tif playing then\n\t\t\t\t\tset theShow to "
        "slideshow of front document\n\t\t\t\t\tset current slide index of theShow to "
        "%d\n\t\t\t\tend if\n\t\t\tend tell\n\t\t",
};

const AppScripts kPowerPointScripts{
    .count =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\treturn count of slides of "
        "active presentation\n\t\t\tend tell\n\t\t",
    .current =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\tif (count of slide show "
        "windows of slide show of active presentation) > 0 then\n\t\t\t\t\tset ssw to slide show "
        "window 1 of slide show of active presentation\n\t\t\t\t\tset curSlide to slide index of "
        "slide show view of ssw\n\t\t\t\t\treturn curSlide\n\t\t\t\telse\n\t\t\t\t\treturn "
        "1\n\t\t\t\tend if\n\t\t\tend tell\n\t\t",
    .title =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\ttry\n\t\t\t\t\tset slideName "
        "to name of slide %d of active presentation\n\t\t\t\t\treturn slideName\n\t\t\t\ton "
        "error\n\t\t\t\t\treturn \"\"\n\t\t\t\tend try\n\t\t\tend tell\n\t\t",
    .notes =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\ttry\n\t\t\t\t\tset notesText "
        "to notes text of notes slide of slide %d of active presentation\n\t\t\t\t\treturn "
        "notesText\n\t\t\t\ton error\n\t\t\t\t\treturn \"\"\n\t\t\t\tend try\n\t\t\tend tell\n\t\t",
    .step =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\tif (count of slide show "
        "windows of slide show of active presentation) > 0 then\n\t\t\t\t\tset ssw to slide show "
        "window 1 of slide show of active presentation\n\t\t\t\t\tgo to slide show slide show of "
        "ssw %s slide\n\t\t\t\telse\n\t\t\t\t\t-- Start the slideshow if not "
        "running\n\t\t\t\t\tset ssw to slide show settings of active presentation\n\t\t\t\t\tset "
        "slide show type of ssw to slide show type speaker\n\t\t\t\t\trun slide show "
        "ssw\n\t\t\t\t\tset ssw2 to slide show window 1 of slide show of active "
        "presentation\n\t\t\t\t\tgo to slide show slide show of ssw2 %s slide\n\t\t\t\tend "
        "if\n\t\t\tend tell\n\t\t",
    .gotoSlide =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\tif (count of slide show "
        "windows of slide show of active presentation) > 0 then\n\t\t\t\t\tset ssw to slide show "
        "window 1 of slide show of active presentation\n\t\t\t\t\tgo to slide slide show of ssw "
        "slide %d\n\t\t\t\tend if\n\t\t\tend tell\n\t\t",
    .blank =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\tif (count of slide show "
        "windows of slide show of active presentation) > 0 then\n\t\t\t\t\tset ssw to slide show "
        "window 1 of slide show of active presentation\n\t\t\t\t\tset state of slide show view "
        "of ssw to slide show state %s\n\t\t\t\t\treturn \"ok\"\n\t\t\t\tend "
        "if\n\t\t\t\treturn \"no show\"\n\t\t\tend tell\n\t\t",
};

namespace {

// The applications NewPresenter tries, in order: name in the scripts, process name.
struct Candidate {
  const char* appName;
  const char* processName;
};
constexpr Candidate kCandidates[] = {{"Microsoft PowerPoint", "PowerPoint"},
                                     {"Keynote", "Keynote"}};

}  // namespace

const AppScripts* macOSPresenter::scripts() const {
  if (appName_ == "Keynote") return &kKeynoteScripts;
  if (appName_ == "Microsoft PowerPoint") return &kPowerPointScripts;
  return nullptr;
}

Error macOSPresenter::unsupported() const { return Error::Format("unsupported app: {}", appName_); }

Result<int64_t> macOSPresenter::GetTotalSlides() {
  auto s = scripts();
  if (!s) return unsupported();
  auto out = runOSAScriptOutput(std::string(s->count));
  if (!out) return out.error();
  return parseAppleScriptNumber(*out);
}

Result<int64_t> macOSPresenter::GetCurrentSlide() {
  auto s = scripts();
  if (!s) return unsupported();
  auto out = runOSAScriptOutput(std::string(s->current));
  if (!out) return out.error();
  auto number = parseAppleScriptNumber(*out);
  if (!number) return number.error();
  return *number - 1;
}

Result<std::string> macOSPresenter::readText(std::string_view scriptTemplate, int64_t index) {
  auto out = runOSAScriptOutput(fill(scriptTemplate, "%d", std::to_string(index + 1)));
  if (!out) return out.error();
  return trimSpace(*out);
}

Result<std::string> macOSPresenter::GetSlideTitle(int64_t index) {
  auto s = scripts();
  if (!s) return unsupported();
  return readText(s->title, index);
}

Result<std::string> macOSPresenter::GetNotes(int64_t index) {
  auto s = scripts();
  if (!s) return unsupported();
  return readText(s->notes, index);
}

std::string macOSPresenter::getSlideScript(std::string_view direction) const {
  if (appName_ == "Keynote")
    return std::string(direction == "next" ? kKeynoteScripts.next : kKeynoteScripts.previous);
  return fill(kPowerPointScripts.step, "%s", direction);
}

std::string macOSPresenter::getGotoScript(int64_t number) const {
  const AppScripts& s = appName_ == "Keynote" ? kKeynoteScripts : kPowerPointScripts;
  return fill(s.gotoSlide, "%d", std::to_string(number));
}

Error macOSPresenter::NextSlide() {
  if (!scripts()) return unsupported();
  return runOSAScript(getSlideScript("next"));
}

Error macOSPresenter::PrevSlide() {
  if (!scripts()) return unsupported();
  return runOSAScript(getSlideScript("previous"));
}

Error macOSPresenter::GoToSlide(int64_t index) {
  if (!scripts()) return unsupported();
  return runOSAScript(getGotoScript(index + 1));
}

// Four scripts whatever the deck's size: count, position, and the title and
// notes of the slide on show (an index outside the deck has neither).
Result<State> macOSPresenter::readState() {
  auto total = GetTotalSlides();
  if (!total) return Error::Wrap("get total slides", total.error());
  int64_t count = std::max<int64_t>(*total, 0);
  auto current = GetCurrentSlide();
  if (!current) return Error::Wrap("get current slide", current.error());
  State state{*current, count, appName_, "", ""};
  if (*current >= 0 && *current < count) {
    if (auto t = GetSlideTitle(*current)) state.Title = std::move(*t);
    if (auto n = GetNotes(*current)) state.Notes = std::move(*n);
  }
  return state;
}

void macOSPresenter::keepSnapshot(State state) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(state);
}

Result<State> macOSPresenter::Start() {
  {
    std::lock_guard lock(mu_);
    if (snapshot_) {
      State kept = std::move(*snapshot_);
      snapshot_.reset();
      return kept;
    }
  }
  return readState();
}

Error macOSPresenter::Blank(BlankMode mode) {
  if (!scripts()) return unsupported();
  std::lock_guard lock(blankMu_);
  if (appName_ == "Keynote") {
    // Keynote's show has no blank state to script: its own keys, pressed into it.
    return toggleBlank(blank_, mode, [](std::string_view key) {
      return runOSAScript(keystrokeScript("Keynote", key == "b" ? 11 : 13));
    });
  }
  const char* state = mode == BlankMode::Black   ? "black screen"
                      : mode == BlankMode::White ? "white screen"
                                                 : "running";
  auto out = runOSAScriptOutput(fill(kPowerPointScripts.blank, "%s", state));
  if (!out) return out.error();
  if (trimSpace(*out) != "ok") return Error("no slide show is running");
  blank_ = mode;
  return {};
}

Result<std::shared_ptr<Presenter>> NewPresenter() {
  for (const auto& c : kCandidates) {
    if (!isProcessRunning(c.processName)) continue;
    auto p = std::make_shared<macOSPresenter>(c.appName);
    auto st = p->Start();
    // No presentation open: the count fails or reads 0.
    if (!st || st->TotalSlides <= 0) continue;
    p->keepSnapshot(std::move(*st));
    return std::shared_ptr<Presenter>(std::move(p));
  }
  return Error("no running presentation app detected (PowerPoint or Keynote)");
}

}  // namespace polanvik::presenter
