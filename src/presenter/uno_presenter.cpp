#include "presenter/uno_presenter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/private_dir.h"
#include "platform/procs.h"
#include "platform/x11_window.h"
#include "uno_helper/ops.h"
#include "util/log.h"

namespace polanvik::presenter {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kOpenDeadline{6000};
constexpr std::chrono::milliseconds kUnacceptDeadline{3000};

namespace {

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

constexpr const char* kOfficeProcess = "soffice.bin";

// Still the same live office: never ask a launcher to reach an office that
// is gone, for it would start a new one.
bool officeRunning(pid_t pid) { return platform::OwnProcessRunning(pid, kOfficeProcess); }

std::string helperPath() {
#ifdef __linux__
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  // Beside the program in a build tree; the package puts it in libexec.
  std::string dir = dirName(std::string(self, static_cast<size_t>(n)));
  for (const auto& path : {dir + "/polanvik-uno", dir + "/../libexec/polanvik/polanvik-uno"}) {
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
#else
  return "";  // the helper is built for Linux only
#endif
}

// A text that repeats on every rescan, logged once while it lasts; empty:
// whatever it said is over.
class OnceWhileItLasts {
 public:
  bool Changed(const std::string& text) {
    std::lock_guard lock(mu_);
    if (text == last_) return false;
    last_ = text;
    return !text.empty();
  }

 private:
  std::mutex mu_;
  std::string last_;
};

void logReason(const std::string& reason) {
  static OnceWhileItLasts once;
  if (once.Changed(reason)) LOG("[UNO] LibreOffice Impress 不可用: {}", reason);
}

// A helper that ended by itself, with its last words (a library it could not
// load, an office of another version). Empty: a helper is running fine again.
void logHelperEnd(const std::string& text) {
  static OnceWhileItLasts once;
  if (once.Changed(text)) LOG("[UNO] polanvik-uno 意外退出: {}", text);
}

// Snap and Flatpak run the office in a sandbox of its own: its executable
// lies under the package's mount, and it carries the package's marks in its
// environment.
std::string sandboxOf(const std::string& exe, const std::vector<std::string>& env) {
  auto has = [&](const char* prefix) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& v) { return v.rfind(prefix, 0) == 0; });
  };
  if (exe.rfind("/snap/", 0) == 0 || has("SNAP_NAME=")) return "snap";
  if (exe.rfind("/app/", 0) == 0 || has("FLATPAK_ID=")) return "flatpak";
  return "";
}

Result<std::string> readAndRemove(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::Format("open picture: {}", std::strerror(errno));
  std::string bytes;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  int err = n < 0 ? errno : 0;
  ::close(fd);
  ::unlink(path.c_str());
  if (err) return Error::Format("read picture: {}", std::strerror(err));
  return bytes;
}

}  // namespace

std::vector<OfficeProcess> findOffices(const std::string& procRoot) {
  std::vector<OfficeProcess> offices;
  for (const auto& proc : platform::OwnProcesses(procRoot)) {
    if (proc.name != kOfficeProcess) continue;
    std::string exe = platform::ProcessExe(proc.pid, procRoot);
    if (exe.empty()) continue;
    OfficeProcess office;
    office.pid = proc.pid;
    office.programDir = dirName(exe);
    for (const auto& arg : platform::ProcessArgs(proc.pid, procRoot)) {
      if (arg.rfind("-env:UserInstallation=", 0) == 0) office.userInstallation = arg;
    }
    auto env = platform::ProcessEnv(proc.pid, procRoot);
    for (const auto& var : env) {
      if (var.rfind("HOME=", 0) == 0 || var.rfind("XDG_CONFIG_HOME=", 0) == 0)
        office.env.push_back(var);
    }
    office.sandbox = sandboxOf(exe, env);
    offices.push_back(std::move(office));
  }
  return offices;
}

UnoPresenter::UnoPresenter(UnoOptions options)
    : opt_(std::move(options)),
      helper_(
          "polanvik-uno", [this](const json& e) { onEvent(e); },
          [](const platform::JsonLinesChild::Ended& end) {
            logHelperEnd(end.lastErrorLine.empty() ? end.how : end.how + ": " + end.lastErrorLine);
          }) {}

UnoPresenter::~UnoPresenter() { (void)Close(); }

Error UnoPresenter::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    onChange_ = nullptr;
    onGone_ = nullptr;
    onWindow_ = nullptr;
  }
  std::lock_guard call(callMu_);
  helper_.Stop();
  if (!pictureDir_.empty()) {
    platform::RemoveTree(pictureDir_);
    pictureDir_.clear();
  }
  // The office would keep the pipe we asked for as long as it runs.
  if (!accepted_ || !officeRunning(opt_.office.pid)) return {};
  accepted_ = false;
  return launcher("--unaccept=", kUnacceptDeadline);
}

void UnoPresenter::SetChangeHandler(std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(onChange);
}

uint64_t UnoPresenter::WindowId() {
  auto dpy = platform::x11::OpenDisplay();
  if (!dpy) return 0;
  if (auto reply = call(json{{uno::kOp, uno::kOpWindow}})) {
    std::vector<uint64_t> frames;
    for (const auto& id : reply->value(uno::kWindows, json::array()))
      if (id.is_number_integer() && id.get<int64_t>() > 0) frames.push_back(id.get<uint64_t>());
    if (uint64_t w = platform::x11::FindWindowAmong(dpy->get(), frames)) return w;
  }
  // With two monitors the Presenter Console is a full-screen window of the
  // office too: only a guess.
  return platform::x11::FindWindow(dpy->get(), {opt_.office.pid}, {});
}

void UnoPresenter::SetGoneHandler(std::function<void()> onGone) {
  std::lock_guard lock(mu_);
  onGone_ = std::move(onGone);
}

void UnoPresenter::SetDeckHandler(std::function<void()> onDeck) {
  std::lock_guard lock(mu_);
  onDeck_ = std::move(onDeck);
}

void UnoPresenter::SetWindowHandler(std::function<void()> onWindow) {
  std::lock_guard lock(mu_);
  onWindow_ = std::move(onWindow);
}

void UnoPresenter::onEvent(const json& event) {
  const std::string name = event.value(uno::kEvent, "");
  if (name == uno::kEventWindow) return windowChanged();
  if (name != uno::kEventChanged) return;
  std::function<void()> onChange;
  {
    std::lock_guard lock(mu_);
    onChange = onChange_;
  }
  if (onChange) onChange();
}

void UnoPresenter::windowChanged() {
  std::function<void()> onWindow;
  {
    std::lock_guard lock(mu_);
    onWindow = onWindow_;
  }
  if (onWindow) onWindow();
}

void UnoPresenter::deckChanged() {
  std::function<void()> onDeck;
  {
    std::lock_guard lock(mu_);
    onDeck = onDeck_;
  }
  if (onDeck) onDeck();
}

void UnoPresenter::countRead(int64_t count) {
  {
    std::lock_guard lock(mu_);
    auto before = std::exchange(count_, count);
    if (!before || *before == count) return;
  }
  deckChanged();
}

Result<nlohmann::json> UnoPresenter::roundTrip(json request, Clock::time_point deadline) {
  auto reply = helper_.Call(std::move(request), deadline);
  if (!reply && reply.error().Is(platform::JsonLinesChild::TimedOut())) {
    LOG("[UNO] LibreOffice 在 {} 毫秒内没有应答，已结束 polanvik-uno", opt_.deadline.count());
    return Error("libreoffice did not answer in time");
  }
  return reply;
}

Error UnoPresenter::launcher(const std::string& option, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{
      opt_.office.programDir + "/soffice",
      option + "pipe,name=" + opt_.pipe + ";urp;StarOffice.ComponentContext"};
  if (!opt_.office.userInstallation.empty()) argv.push_back(opt_.office.userInstallation);
  std::string what = "soffice " + option.substr(0, option.size() - 1);
  auto run = platform::Run(
      {.argv = argv, .timeout = limit, .combineOutput = true, .env = opt_.office.env});
  if (!run) return Error::Wrap(what, run.error());
  if (!run->success()) return Error::Format("{}: {}", what, platform::ExitText(*run));
  return {};
}

Error UnoPresenter::connect(Clock::time_point deadline) {
  auto reply = roundTrip(
      json{{uno::kOp, uno::kOpConnect}, {uno::kPipe, opt_.pipe}, {uno::kWaitMs, 0}}, deadline);
  if (!reply) return reply.error();
  if (reply->value(uno::kOk, false)) return {};
  if (!reply->value(uno::kAbsent, false)) return Error(reply->value(uno::kError, "connect failed"));
  if (!officeRunning(opt_.office.pid)) return Error("libreoffice has quit");
  // The office listens only when asked; a running office takes the request
  // from this launcher and opens the pipe itself (never TCP).
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  if (left() <= 200ms) return Error("libreoffice did not answer in time");
  if (auto err = launcher("--accept=", left() - 100ms)) return err;
  accepted_ = true;
  // The helper gives up waiting for the pipe a little before the deadline, so
  // that its answer still comes in time.
  auto wait = std::max<int64_t>(left().count() - 200, 0);
  reply = roundTrip(json{{uno::kOp, uno::kOpConnect},
                         {uno::kPipe, opt_.pipe},
                         {uno::kWaitMs, wait},
                         {uno::kAsked, true}},
                    deadline);
  if (!reply) return reply.error();
  if (reply->value(uno::kOk, false)) return {};
  return Error(reply->value(uno::kError, "connect failed"));
}

Result<nlohmann::json> UnoPresenter::call(json request, std::chrono::milliseconds limit) {
  // One deadline for the whole call, a helper started afresh included.
  auto deadline = Clock::now() + (limit.count() > 0 ? limit : opt_.deadline);
  std::unique_lock call(callMu_, deadline);
  if (!call.owns_lock()) return Error("libreoffice busy: an earlier call is still waiting");
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("presenter closed");
  }
  if (!helper_.Running()) {
    if (!officeRunning(opt_.office.pid)) {
      call.unlock();
      gone();
      return Error("libreoffice has quit");
    }
    // The office's own UNO libraries, and those they load from beside them:
    // Debian's loader path holds only links to a few of them.
    if (auto err = helper_.Start({opt_.helper, opt_.office.programDir},
                                 {"LD_LIBRARY_PATH=" + opt_.office.programDir}))
      return err;
    if (auto err = connect(deadline)) {
      helper_.Stop();
      return err;
    }
  }
  auto reply = roundTrip(std::move(request), deadline);
  if (!reply) return reply.error();
  if (reply->value(uno::kDeck, false)) {
    // A count read with it is the new deck's: told with the deck, not once more.
    if (reply->contains(uno::kCount)) {
      std::lock_guard lock(mu_);
      count_ = reply->value(uno::kCount, int64_t{0});
    }
    deckChanged();
    windowChanged();
  }
  if (reply->value(uno::kOk, false)) return reply;
  if (reply->value(uno::kGone, false)) {
    call.unlock();
    gone();
  }
  return Error(reply->value(uno::kError, "libreoffice error"));
}

void UnoPresenter::gone() {
  std::function<void()> onGone;
  {
    std::lock_guard lock(mu_);
    if (goneSent_) return;
    goneSent_ = true;
    onGone = onGone_;
  }
  if (onGone) onGone();
}

Result<State> UnoPresenter::readState(std::chrono::milliseconds limit) {
  auto reply = call(json{{uno::kOp, uno::kOpState}}, limit);
  if (!reply) return reply.error();
  State st{reply->value(uno::kIndex, int64_t{0}), reply->value(uno::kCount, int64_t{0}),
           GetAppName(), reply->value(uno::kTitle, ""), reply->value(uno::kNotes, "")};
  {
    // What the phones are told from here on; no deck change to report.
    std::lock_guard lock(mu_);
    count_ = st.TotalSlides;
  }
  return st;
}

Error UnoPresenter::Open() {
  // The first call also has the office open its pipe: more time than a call,
  // still well within detection's wait.
  auto st = readState(kOpenDeadline);
  if (!st) return st.error();
  if (st->TotalSlides <= 0) return Error("the presentation has no slides");
  std::lock_guard lock(mu_);
  snapshot_ = std::move(*st);
  return {};
}

Result<State> UnoPresenter::Start() {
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

Result<int64_t> UnoPresenter::GetCurrentSlide() {
  auto reply = call(json{{uno::kOp, uno::kOpIndex}});
  if (!reply) return reply.error();
  // The poll reads the position often: slides added or deleted show up here.
  if (reply->contains(uno::kCount)) countRead(reply->value(uno::kCount, int64_t{0}));
  return reply->value(uno::kIndex, int64_t{0});
}

Result<int64_t> UnoPresenter::GetTotalSlides() {
  auto reply = call(json{{uno::kOp, uno::kOpCount}});
  if (!reply) return reply.error();
  int64_t count = reply->value(uno::kCount, int64_t{0});
  std::lock_guard lock(mu_);
  count_ = count;
  return count;
}

Result<std::string> UnoPresenter::GetSlideTitle(int64_t index) {
  auto reply = call(json{{uno::kOp, uno::kOpTitle}, {uno::kIndex, index}});
  if (!reply) return reply.error();
  return reply->value(uno::kText, "");
}

Result<std::string> UnoPresenter::GetNotes(int64_t index) {
  auto reply = call(json{{uno::kOp, uno::kOpNotes}, {uno::kIndex, index}});
  if (!reply) return reply.error();
  return reply->value(uno::kText, "");
}

namespace {

std::optional<int64_t> shownAfterStep(const nlohmann::json& reply) {
  if (!reply.contains(uno::kIndex)) return std::nullopt;
  return reply.value(uno::kIndex, int64_t{0});
}

}  // namespace

Result<std::optional<int64_t>> UnoPresenter::StepForward() {
  auto reply = call(json{{uno::kOp, uno::kOpNext}});
  if (!reply) return reply.error();
  return shownAfterStep(*reply);
}

Result<std::optional<int64_t>> UnoPresenter::StepBack() {
  auto reply = call(json{{uno::kOp, uno::kOpPrev}});
  if (!reply) return reply.error();
  return shownAfterStep(*reply);
}

Error UnoPresenter::NextSlide() {
  auto step = StepForward();
  return step ? Error() : step.error();
}

Error UnoPresenter::PrevSlide() {
  auto step = StepBack();
  return step ? Error() : step.error();
}

Error UnoPresenter::GoToSlide(int64_t index) {
  auto reply = call(json{{uno::kOp, uno::kOpGoto}, {uno::kIndex, index}});
  return reply ? Error() : reply.error();
}

Result<Picture> UnoPresenter::Render(int64_t index, int width) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("presenter closed");
    if (pictureDir_.empty()) {
      auto dir = platform::MakePrivateDir("polanvik-slides-");
      if (!dir) return dir.error();
      pictureDir_ = *dir;
    }
    path = fmt::format("{}/slide-{}.png", pictureDir_, ++pictures_);
  }
  auto reply = call(json{{uno::kOp, uno::kOpPicture},
                         {uno::kIndex, index},
                         {uno::kWidth, width},
                         {uno::kPath, path}},
                    opt_.pictureDeadline);
  if (!reply) {
    ::unlink(path.c_str());
    return reply.error();
  }
  auto bytes = readAndRemove(path);
  if (!bytes) return bytes.error();
  return Picture{std::move(*bytes), "image/png"};
}

std::string UnoPresenter::DeckStamp() {
  auto reply = call(json{{uno::kOp, uno::kOpStamp}});
  std::lock_guard lock(mu_);
  // An office that did not answer now keeps the last stamp: no change seen.
  if (reply) stamp_ = std::to_string(reply->value(uno::kStamp, int64_t{0}));
  return stamp_;
}

Error UnoPresenter::Blank(BlankMode mode) {
  const char* name = mode == BlankMode::Black   ? "black"
                     : mode == BlankMode::White ? "white"
                                                : "none";
  auto reply = call(json{{uno::kOp, uno::kOpBlank}, {uno::kMode, name}});
  return reply ? Error() : reply.error();
}

Result<std::shared_ptr<Presenter>> NewUnoPresenter() {
  auto offices = findOffices();
  if (offices.empty()) {
    logReason("");
    return Error("libreoffice is not running");
  }
  // Neither the pipe of a confined office nor its launcher can be reached
  // from here: asked through its launcher, a second office would start.
  std::string confined;
  std::erase_if(offices, [&](const OfficeProcess& office) {
    if (!office.sandbox.empty()) confined = office.sandbox;
    return !office.sandbox.empty();
  });
  if (offices.empty()) {
    Error err = Error::Format(
        "libreoffice runs as a {}, whose /tmp is its own: its UNO pipe is out of reach "
        "(LibreOffice from the distribution's packages or from libreoffice.org gives titles, "
        "notes and the slide count)",
        confined);
    logReason(err.message());
    return err;
  }
  std::string helper = helperPath();
  if (helper.empty()) {
    Error err(
        "polanvik-uno not found (install polanvik-libreoffice, or build with the LibreOffice "
        "SDK, libreoffice-dev)");
    logReason(err.message());
    return err;
  }
  Error last;
  for (const auto& office : offices) {
    // One pipe per office process: another office of this user (another
    // profile) can never be reached through a name meant for this one.
    auto p = std::make_shared<UnoPresenter>(UnoOptions{
        .helper = helper, .office = office, .pipe = "polanvik_" + std::to_string(office.pid)});
    last = p->Open();
    if (!last) {
      logReason("");
      logHelperEnd("");
      return std::shared_ptr<Presenter>(std::move(p));
    }
  }
  logReason(last.message());
  return last;
}

}  // namespace polanvik::presenter
