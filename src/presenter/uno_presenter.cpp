#include "presenter/uno_presenter.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/x11_window.h"
#include "util/log.h"

namespace polanvik::presenter {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kOpenDeadline{6000};

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// State letter and owner of a process from /proc/<pid>/status.
bool liveAndOurs(const std::string& procDir) {
  std::istringstream status(readFile(procDir + "/status"));
  std::string line;
  bool live = false, ours = false;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) live = line.find('Z') == std::string::npos &&
                                             line.find('X') == std::string::npos;
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      uid_t real = 0;
      ids >> real;
      ours = real == ::getuid();
    }
  }
  return live && ours;
}

// Still the same live office: never ask a launcher to reach an office that
// is gone, for it would start a new one.
bool officeRunning(pid_t pid) {
#ifdef __linux__
  std::string dir = "/proc/" + std::to_string(pid);
  return readFile(dir + "/comm") == "soffice.bin\n" && liveAndOurs(dir);
#else
  return ::kill(pid, 0) == 0;
#endif
}

std::string helperPath() {
#ifdef __linux__
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path = dirName(std::string(self, static_cast<size_t>(n))) + "/polanvik-uno";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
#else
  return "";  // the helper is built for Linux only
#endif
}

// Each reason once while it lasts, not on every rescan.
void logReason(const std::string& reason) {
  static std::mutex mu;
  static std::string last;
  std::lock_guard lock(mu);
  if (reason == last) return;
  last = reason;
  if (!reason.empty()) LOG("[UNO] LibreOffice Impress 不可用: {}", reason);
}

}  // namespace

std::vector<OfficeProcess> findOffices() {
  std::vector<OfficeProcess> offices;
#ifdef __linux__
  DIR* proc = ::opendir("/proc");
  if (!proc) return offices;
  while (dirent* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string dir = "/proc/" + name;
    std::string comm = readFile(dir + "/comm");
    if (comm != "soffice.bin\n" || !liveAndOurs(dir)) continue;
    char exe[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    OfficeProcess office;
    office.pid = static_cast<pid_t>(std::stol(name));
    office.programDir = dirName(std::string(exe, static_cast<size_t>(n)));
    for (const auto& arg : splitNul(readFile(dir + "/cmdline"))) {
      if (arg.rfind("-env:UserInstallation=", 0) == 0) office.userInstallation = arg;
    }
    for (const auto& var : splitNul(readFile(dir + "/environ"))) {
      if (var.rfind("HOME=", 0) == 0 || var.rfind("XDG_CONFIG_HOME=", 0) == 0) office.env.push_back(var);
    }
    offices.push_back(std::move(office));
  }
  ::closedir(proc);
#else
  // No /proc to read: LibreOffice is driven through UNO on Linux only.
#endif
  return offices;
}

UnoPresenter::~UnoPresenter() { (void)Close(); }

Error UnoPresenter::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    onChange_ = nullptr;
    onGone_ = nullptr;
  }
  std::lock_guard call(callMu_);
  stopHelper();
  return {};
}

void UnoPresenter::SetChangeHandler(std::function<void()> onChange) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(onChange);
}

uint64_t UnoPresenter::WindowId() {
  auto dpy = platform::x11::OpenDisplay();
  if (!dpy) return 0;
  return platform::x11::FindWindow(dpy->get(), {opt_.office.pid}, {});
}

void UnoPresenter::SetGoneHandler(std::function<void()> onGone) {
  std::lock_guard lock(mu_);
  onGone_ = std::move(onGone);
}

void UnoPresenter::stopHelper() {
  if (child_) {
    child_->CloseStdin();
    child_->Kill();
  }
  if (reader_.joinable()) reader_.join();
  child_.reset();
  std::lock_guard lock(mu_);
  helperDead_ = true;
}

Error UnoPresenter::startHelper() {
  stopHelper();
  auto child = platform::Child::Start(
      {.argv = {opt_.helper, opt_.office.programDir}, .stdinPipe = true, .stdoutPipe = true});
  if (!child) return Error::Wrap("start polanvik-uno", child.error());
  child_ = std::move(*child);
  {
    std::lock_guard lock(mu_);
    helperDead_ = false;
    replies_.clear();
  }
  reader_ = std::thread([this, c = child_.get()] { readLoop(c); });
  return {};
}

void UnoPresenter::readLoop(platform::Child* child) {
  for (;;) {
    auto line = child->ReadLine(24h);
    if (!line) {
      if (line.error().message() == "read from child: timed out") continue;
      break;
    }
    json msg = json::parse(*line, nullptr, false);
    if (!msg.is_object()) continue;
    if (msg.contains("event")) {
      if (msg["event"] == "fatal") {
        std::lock_guard lock(mu_);
        fatal_ = msg.value("error", "");
      }
      if (msg["event"] != "changed") continue;
      std::function<void()> onChange;
      {
        std::lock_guard lock(mu_);
        onChange = onChange_;
      }
      if (onChange) onChange();
      continue;
    }
    if (!msg.contains("id") || !msg["id"].is_number_integer()) continue;
    int64_t id = msg["id"].get<int64_t>();
    std::lock_guard lock(mu_);
    replies_[id] = std::move(msg);
    replied_.notify_all();
  }
  std::lock_guard lock(mu_);
  helperDead_ = true;
  replied_.notify_all();
}

Result<nlohmann::json> UnoPresenter::roundTrip(json request, Clock::time_point deadline) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
  }
  request["id"] = id;
  if (auto err = child_->Write(request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"))
    return Error::Wrap("polanvik-uno", err);
  std::unique_lock lock(mu_);
  bool answered = replied_.wait_until(lock, deadline, [&] { return replies_.count(id) || helperDead_; });
  if (replies_.count(id)) {
    json reply = std::move(replies_[id]);
    replies_.erase(id);
    return reply;
  }
  lock.unlock();
  if (!answered) {
    // A hung office or helper: the next call starts afresh rather than wait behind it.
    LOG("[UNO] LibreOffice 在 {} 毫秒内没有应答，已结束 polanvik-uno", opt_.deadline.count());
    stopHelper();
    return Error("libreoffice did not answer in time");
  }
  std::lock_guard relock(mu_);
  return fatal_.empty() ? Error("polanvik-uno ended") : Error::Wrap("polanvik-uno", Error(fatal_));
}

Error UnoPresenter::connect(Clock::time_point deadline) {
  auto reply = roundTrip(json{{"op", "connect"}, {"pipe", opt_.pipe}, {"waitMs", 0}}, deadline);
  if (!reply) return reply.error();
  if (reply->value("ok", false)) return {};
  if (!reply->value("absent", false)) return Error(reply->value("error", "connect failed"));
  if (!officeRunning(opt_.office.pid)) return Error("libreoffice has quit");
  // The office listens only when asked; a running office takes the request
  // from this launcher and opens the pipe itself (never TCP).
  std::vector<std::string> argv{opt_.office.programDir + "/soffice",
                                "--accept=pipe,name=" + opt_.pipe + ";urp;StarOffice.ComponentContext"};
  if (!opt_.office.userInstallation.empty()) argv.push_back(opt_.office.userInstallation);
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  if (left() <= 200ms) return Error("libreoffice did not answer in time");
  auto run = platform::Run(
      {.argv = argv, .timeout = left() - 100ms, .combineOutput = true, .env = opt_.office.env});
  if (!run) return Error::Wrap("soffice --accept", run.error());
  if (!run->success()) return Error::Format("soffice --accept: {}", platform::ExitText(*run));
  // The helper gives up waiting for the pipe a little before the deadline, so
  // that its answer still comes in time.
  auto wait = std::max<int64_t>(left().count() - 200, 0);
  reply = roundTrip(json{{"op", "connect"}, {"pipe", opt_.pipe}, {"waitMs", wait}}, deadline);
  if (!reply) return reply.error();
  if (reply->value("ok", false)) return {};
  return Error(reply->value("error", "connect failed"));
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
  bool dead;
  {
    std::lock_guard lock(mu_);
    dead = helperDead_;
  }
  if (dead) {
    if (!officeRunning(opt_.office.pid)) {
      call.unlock();
      gone();
      return Error("libreoffice has quit");
    }
    if (auto err = startHelper()) return err;
    if (auto err = connect(deadline)) {
      stopHelper();
      return err;
    }
  }
  auto reply = roundTrip(std::move(request), deadline);
  if (!reply) return reply.error();
  if (reply->value("ok", false)) return reply;
  if (reply->value("gone", false)) {
    call.unlock();
    gone();
  }
  return Error(reply->value("error", "libreoffice error"));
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
  auto reply = call(json{{"op", "state"}}, limit);
  if (!reply) return reply.error();
  return State{reply->value("index", int64_t{0}), reply->value("count", int64_t{0}), GetAppName(),
               reply->value("title", ""), reply->value("notes", "")};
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
  auto reply = call(json{{"op", "index"}});
  if (!reply) return reply.error();
  return reply->value("index", int64_t{0});
}

Result<int64_t> UnoPresenter::GetTotalSlides() {
  auto reply = call(json{{"op", "count"}});
  if (!reply) return reply.error();
  return reply->value("count", int64_t{0});
}

Result<std::string> UnoPresenter::GetSlideTitle(int64_t index) {
  auto reply = call(json{{"op", "title"}, {"index", index}});
  if (!reply) return reply.error();
  return reply->value("text", "");
}

Result<std::string> UnoPresenter::GetNotes(int64_t index) {
  auto reply = call(json{{"op", "notes"}, {"index", index}});
  if (!reply) return reply.error();
  return reply->value("text", "");
}

Error UnoPresenter::NextSlide() {
  auto reply = call(json{{"op", "next"}});
  return reply ? Error() : reply.error();
}

Error UnoPresenter::PrevSlide() {
  auto reply = call(json{{"op", "prev"}});
  return reply ? Error() : reply.error();
}

Error UnoPresenter::GoToSlide(int64_t index) {
  auto reply = call(json{{"op", "goto"}, {"index", index}});
  return reply ? Error() : reply.error();
}

Result<std::shared_ptr<Presenter>> NewUnoPresenter() {
  auto offices = findOffices();
  if (offices.empty()) {
    logReason("");
    return Error("libreoffice is not running");
  }
  std::string helper = helperPath();
  if (helper.empty()) {
    Error err("polanvik-uno not found beside polanvik (built without the LibreOffice SDK, libreoffice-dev)");
    logReason(err.message());
    return err;
  }
  Error last;
  for (const auto& office : offices) {
    // One pipe per office process: another office of this user (another
    // profile) can never be reached through a name meant for this one.
    auto p = std::make_shared<UnoPresenter>(
        UnoOptions{.helper = helper, .office = office, .pipe = "polanvik_" + std::to_string(office.pid)});
    last = p->Open();
    if (!last) {
      logReason("");
      return std::shared_ptr<Presenter>(std::move(p));
    }
  }
  logReason(last.message());
  return last;
}

}  // namespace polanvik::presenter
