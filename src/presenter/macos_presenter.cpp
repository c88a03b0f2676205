/*
 * Drives Keynote or Microsoft PowerPoint through AppleScript: each query or command fills a
 * template from the application's AppScripts table, runs it with osascript and parses what it
 * prints. NewPresenter picks the first candidate whose process runs and whose front deck has
 * slides, and keeps the state that probe read so the first Start returns it without running the
 * scripts again. Slide pictures come from one export of the whole deck into a private folder,
 * keyed by DeckStamp's stamp and the slide count, and redone only when that key changes. Close
 * marks the presenter closed and removes the folder; Render checks that mark after each export so
 * nothing written meanwhile stays.
 */
#include "presenter/macos_presenter.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/private_dir.h"
#include "presenter/keyboard_presenter.h"
#include "presenter/osascript.h"
#include "util/png.h"

namespace polanvik::presenter {

// Keynote's templates number slides from 1. Outside a playing show, current returns 1, so
// GetCurrentSlide reads 0, and next and previous start the show before moving.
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
    .stamp =
        "\n\t\t\ttell application \"Keynote\"\n\t\t\t\tset theDoc to front "
        "document\n\t\t\t\tset isModified to \"\"\n\t\t\t\ttry\n\t\t\t\t\tset isModified "
        "to (modified of theDoc) as text\n\t\t\t\tend try\n\t\t\t\tset docPath to "
        "\"\"\n\t\t\t\ttry\n\t\t\t\t\tset docPath to POSIX path of (file of "
        "theDoc)\n\t\t\t\tend try\n\t\t\t\treturn ((count of slides of theDoc) as text) & "
        "linefeed & isModified & linefeed & docPath\n\t\t\tend tell\n\t\t",
    .exportSlides =
        "\n\t\t\tset outFolder to POSIX file %p\n\t\t\ttell application "
        "\"Keynote\"\n\t\t\t\texport front document to outFolder as slide images with "
        "properties {image format:PNG, skipped slides:true}\n\t\t\tend tell\n\t\t",
};

// PowerPoint's templates act on slide show window 1. step holds "%s" in two places: once for a
// show already running, once after starting a speaker-type show when no show window is open.
// gotoSlide and blank do nothing without a show window.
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
    .stamp =
        "\n\t\t\ttell application \"Microsoft PowerPoint\"\n\t\t\t\tset thePres to active "
        "presentation\n\t\t\t\tset isModified to \"\"\n\t\t\t\ttry\n\t\t\t\t\tset "
        "isModified to (not (saved of thePres)) as text\n\t\t\t\tend try\n\t\t\t\tset docPath "
        "to \"\"\n\t\t\t\ttry\n\t\t\t\t\tset docPath to full name of thePres\n\t\t\t\tend "
        "try\n\t\t\t\treturn ((count of slides of thePres) as text) & linefeed & isModified & "
        "linefeed & docPath\n\t\t\tend tell\n\t\t",
    .exportSlides =
        "\n\t\t\tset outFolder to (POSIX file %p) as text\n\t\t\ttell application "
        "\"Microsoft PowerPoint\"\n\t\t\t\tsave active presentation in outFolder as save as "
        "PNG\n\t\t\tend tell\n\t\t",
};

namespace {

// The applications NewPresenter tries, in order: name in the scripts, process name.
struct Candidate {
  const char* appName;
  const char* processName;
};
// The order decides which application wins: with both running and each showing a deck, PowerPoint
// is taken.
constexpr Candidate kCandidates[] = {{"Microsoft PowerPoint", "PowerPoint"},
                                     {"Keynote", "Keynote"}};

}  // namespace

// The match is exact on appName_; any other name yields nullptr, and the queries and commands
// below check for that first and return unsupported().
const AppScripts* macOSPresenter::scripts() const {
  if (appName_ == "Keynote") return &kKeynoteScripts;
  if (appName_ == "Microsoft PowerPoint") return &kPowerPointScripts;
  return nullptr;
}

Error macOSPresenter::unsupported() const { return Error::Format("unsupported app: {}", appName_); }

// Besides returning the count, a parsed count is stored in key_.count under keyMu_, so the key
// Render compares sees a new count even before the stamp is read again. A failed parse leaves key_
// unchanged and returns the error.
Result<int64_t> macOSPresenter::GetTotalSlides() {
  auto s = scripts();
  if (!s) return unsupported();
  auto out = runOSAScriptOutput(std::string(s->count));
  if (!out) return out.error();
  auto count = parseAppleScriptNumber(*out);
  if (count) {
    std::lock_guard lock(keyMu_);
    key_.count = *count;
  }
  return count;
}

// The script answers 1-based, and this returns 0-based: a show on its third slide prints 3 and
// this returns 2.
Result<int64_t> macOSPresenter::GetCurrentSlide() {
  auto s = scripts();
  if (!s) return unsupported();
  auto out = runOSAScriptOutput(std::string(s->current));
  if (!out) return out.error();
  auto number = parseAppleScriptNumber(*out);
  if (!number) return number.error();
  return *number - 1;
}

// The 0-based index becomes the template's 1-based "%d": index 4 asks for slide 5. The scripts
// print "" on any AppleScript error, so a missing slide yields an empty string; only a failed
// osascript run returns an error.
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

// For Keynote any direction other than "next" takes the previous script. Every other app name
// falls to PowerPoint's step template.
std::string macOSPresenter::getSlideScript(std::string_view direction) const {
  if (appName_ == "Keynote")
    return std::string(direction == "next" ? kKeynoteScripts.next : kKeynoteScripts.previous);
  return fill(kPowerPointScripts.step, "%s", direction);
}

// `number` is already 1-based. Keynote's template only moves a playing show, so outside a show the
// script succeeds and nothing changes.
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
  // Index 0 becomes slide 1 in the script.
  return runOSAScript(getGotoScript(index + 1));
}

// Four scripts whatever the deck's size: count, position, and the title and
// notes of the slide on show (an index outside the deck has neither).
Result<State> macOSPresenter::readState() {
  auto total = GetTotalSlides();
  if (!total) return Error::Wrap("get total slides", total.error());
  // A negative count is clamped to 0, so the range check below rejects every position.
  int64_t count = std::max<int64_t>(*total, 0);
  auto current = GetCurrentSlide();
  if (!current) return Error::Wrap("get current slide", current.error());
  State state{*current, count, appName_, "", ""};
  // Title and notes are read only for a slide inside the deck, and their errors are dropped,
  // leaving "" in the state: with count 0 and position 0 neither script runs.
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
    // The kept snapshot is returned once and cleared, so only the first Start after detection
    // skips the scripts; later calls read afresh.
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
  // Held for the whole call so that toggling and recording blank_ cannot interleave between
  // callers.
  std::lock_guard lock(blankMu_);
  if (appName_ == "Keynote") {
    // Keynote's show has no blank state to script: its own keys, pressed into it.
    return toggleBlank(blank_, mode, [](std::string_view key) {
      // toggleBlank chooses the key from blank_ and mode; "b" is sent as code 11 and any other key
      // as code 13.
      return runOSAScript(keystrokeScript("Keynote", key == "b" ? 11 : 13));
    });
  }
  // Black and White map to PowerPoint's show states; any other mode restores "running".
  const char* state = mode == BlankMode::Black   ? "black screen"
                      : mode == BlankMode::White ? "white screen"
                                                 : "running";
  auto out = runOSAScriptOutput(fill(kPowerPointScripts.blank, "%s", state));
  if (!out) return out.error();
  // The script prints "no show" without a show window; anything but "ok" returns an error and
  // leaves blank_ unchanged.
  if (trimSpace(*out) != "ok") return Error("no slide show is running");
  blank_ = mode;
  return {};
}

PictureKind macOSPresenter::Pictures() { return scripts() ? PictureKind::Deck : PictureKind::None; }

std::string macOSPresenter::PictureSource() {
  if (appName_ == "Keynote") return "keynote";
  if (appName_ == "Microsoft PowerPoint") return "powerpoint";
  return "none";
}

namespace {

// What tells one saved state of a document file from another.
std::string fileIdentity(const std::string& path) {
  // Only absolute paths are looked up; an empty or relative path, or one stat cannot reach, gives
  // an empty identity.
  if (path.empty() || path.front() != '/') return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
#ifdef __APPLE__
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  // Device, inode, size and modification time to the nanosecond, e.g. "1:2:300:40.5", so saving
  // the file changes the identity even when the path stays the same.
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, mtime.tv_sec,
                     mtime.tv_nsec);
}

// The slide number a picture's file name ends in: "Talk.001.png" and
// "Slide1.png" are slide 1. Zero for a file that is no PNG or has no number.
int64_t slideNumberOf(const std::string& path) {
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so a bare name is taken whole.
  std::string name = path.substr(path.rfind('/') + 1);
  // At least one character must precede the four-character extension.
  if (name.size() < 5) return 0;
  std::string ext = name.substr(name.size() - 4);
  // The extension is compared case-insensitively, so "Slide1.PNG" counts.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".png") return 0;
  std::string stem = name.substr(0, name.size() - 4);
  // The last run of digits in the stem is the number: "Talk.001" gives "001", that is 1; "Slide12"
  // gives 12; "Intro" has none and gives 0.
  size_t end = stem.find_last_of("0123456789");
  if (end == std::string::npos) return 0;
  size_t begin = stem.find_last_not_of("0123456789", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string digits = stem.substr(begin, end - begin + 1);
  // A run longer than nine digits gives 0 instead of a slide number; nine digits always fit stoll.
  if (digits.size() > 9) return 0;
  return std::stoll(digits);
}

// A slide's exported file is read whole; none of a real deck comes near this.
constexpr size_t kMaxPictureFile = 64u << 20;

}  // namespace

std::string macOSPresenter::DeckStamp() {
  auto s = scripts();
  if (!s) return {};
  // Held through the script run, so a caller that waited here finds keyAsked_ fresh and returns
  // the stamp just read.
  std::lock_guard reading(stampMu_);
  {
    std::lock_guard lock(keyMu_);
    auto now = std::chrono::steady_clock::now();
    // Within stampMaxAge_ of the last ask the cached stamp returns without a script. keyAsked_ is
    // set before the run, so a failed run is not repeated until that age passes.
    if (keyAsked_ && now - *keyAsked_ < stampMaxAge_) return key_.stamp;
    keyAsked_ = now;
  }
  // keyMu_ is released while osascript runs, so GetTotalSlides and deckKey readers do not wait on
  // it.
  auto out = runOSAScriptOutput(std::string(s->stamp));
  std::lock_guard lock(keyMu_);
  // An application that did not answer keeps the last stamp: no change seen.
  if (!out) return key_.stamp;
  std::string text = trimSpace(*out);
  std::string lines[3];
  // Up to three lines are split off; missing ones stay empty. "12\nfalse\n/tmp/Talk.key" gives
  // count 12, "false" and the path; "12" alone leaves the other two empty.
  for (size_t i = 0, from = 0; i < 3 && from <= text.size(); ++i) {
    size_t to = std::min(text.find('\n', from), text.size());
    lines[i] = trimSpace(std::string_view(text).substr(from, to - from));
    from = to + 1;
  }
  if (auto count = parseAppleScriptNumber(lines[0])) key_.count = *count;
  // Stamp lines plus file identity: a new count, a change in the unsaved flag, another path or a
  // new save of the same file each give a different stamp.
  key_.stamp = fmt::format("{}|{}|{}|{}", lines[0], lines[1], lines[2], fileIdentity(lines[2]));
  return key_.stamp;
}

// The stamp is refreshed, subject to the age limit, before key_ is copied; its count may be newer
// than the stamp when GetTotalSlides ran since.
macOSPresenter::DeckKey macOSPresenter::deckKey() {
  DeckStamp();
  std::lock_guard lock(keyMu_);
  return key_;
}

Result<std::string> macOSPresenter::privateRoot() {
  std::lock_guard lock(rootMu_);
  // After Close no new root is made, so nothing appears after the folder was removed.
  if (closed_) return Error("presenter closed");
  if (root_.empty()) {
    auto root = platform::MakePrivateDir("polanvik-slides-");
    if (!root) return root.error();
    root_ = *root;
  }
  return root_;
}

// Each export gets its own "deck-" folder under the root, so the previous export's files stay
// readable until Render replaces them.
Result<macOSPresenter::Export> macOSPresenter::exportDeck(const DeckKey& key) {
  auto root = privateRoot();
  if (!root) return root.error();
  auto dir = platform::MakePrivateDirIn(*root, "deck-");
  if (!dir) return dir.error();
  // A name that does not exist yet: the application makes the folder itself,
  // or writes beside it; both are found below.
  std::string target = *dir + "/slides";
  // The target path goes in as an AppleScript string literal, and the run is cut off after
  // exportTimeout_.
  auto out = runOSAScriptOutput(fill(scripts()->exportSlides, "%p", appleScriptString(target)),
                                exportTimeout_);
  if (!out) {
    platform::RemoveTree(*dir);
    return out.error();
  }
  Export made{key, *dir, {}};
  // Files are searched two levels down to catch both places the application may write. Only PNG
  // names numbered above zero are kept; emplace keeps the first file found for a number.
  for (const auto& file : platform::RegularFilesTwoLevels(*dir)) {
    if (int64_t n = slideNumberOf(file); n > 0) made.files.emplace(n, file);
  }
  if (made.files.empty()) {
    platform::RemoveTree(*dir);
    return Error("the export wrote no pictures");
  }
  return made;
}

Error macOSPresenter::Close() {
  // Not under exportMu_: an export may hold it up to its deadline, and the
  // program may end right after. A picture being read then fails, as it should.
  std::lock_guard lock(rootMu_);
  // Set before the removal and under rootMu_, so privateRoot refuses afterwards and Render's check
  // after an export sees it.
  closed_ = true;
  platform::RemoveTree(root_);
  return {};
}

Result<Picture> macOSPresenter::Render(int64_t index, int width) {
  if (!scripts()) return unsupported();
  // The key is read before exportMu_ is taken, so stamp scripts do not wait behind an export.
  DeckKey key = deckKey();
  std::lock_guard lock(exportMu_);
  if (closed_) return Error("presenter closed");
  // A new export runs only when there is none yet or the stamp or count differs from the one it
  // was made for.
  if (!export_ || !(export_->key == key)) {
    // The same failing key within kExportRetry returns the stored error without running the
    // script; a changed key is tried at once.
    if (failedKey_ && *failedKey_ == key &&
        std::chrono::steady_clock::now() - failedAt_ < kExportRetry)
      return failure_;
    auto made = exportDeck(key);
    if (closed_) {
      // Closed while the application was writing: nothing of it stays.
      std::lock_guard root(rootMu_);
      platform::RemoveTree(root_);
      return Error("presenter closed");
    }
    if (!made) {
      failure_ = Error::Wrap("export slide pictures", made.error());
      failedKey_ = key;
      failedAt_ = std::chrono::steady_clock::now();
      return failure_;
    }
    // The old export's folder is removed only once a new one has succeeded, so a failed export
    // keeps nothing and replaces nothing.
    if (export_) platform::RemoveTree(export_->dir);
    export_ = std::move(*made);
    failedKey_.reset();
  }
  // Files are keyed 1-based: index 0 looks up slide 1.
  auto file = export_->files.find(index + 1);
  if (file == export_->files.end()) return Error::Format("no picture of slide {}", index + 1);
  // The read is capped at kMaxPictureFile, 64 MiB.
  auto bytes = platform::ReadPrivateFile(file->second, kMaxPictureFile);
  if (!bytes) return bytes.error();
  auto decoded = DecodePNG(*bytes);
  if (!decoded) return decoded.error();
  // The exported PNG is decoded, scaled to `width` (the height follows from ScaleToWidth) and
  // re-encoded with three channels.
  const RgbPicture scaled = ScaleToWidth(*decoded, width);
  auto png = EncodePNG(scaled.width, scaled.height, 3, scaled.rgb);
  if (!png) return png.error();
  return Picture{std::move(*png), "image/png"};
}

Result<std::shared_ptr<Presenter>> NewPresenter() {
  for (const auto& c : kCandidates) {
    if (!isProcessRunning(c.processName)) continue;
    auto p = std::make_shared<macOSPresenter>(c.appName);
    // Start runs the four scripts here; keepSnapshot below saves them from running again on the
    // caller's first Start.
    auto st = p->Start();
    // No presentation open: the count fails or reads 0.
    if (!st || st->TotalSlides <= 0) continue;
    p->keepSnapshot(std::move(*st));
    return std::shared_ptr<Presenter>(std::move(p));
  }
  return Error("no running presentation app detected (PowerPoint or Keynote)");
}

}  // namespace polanvik::presenter
