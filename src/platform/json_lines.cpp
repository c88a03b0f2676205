#include "platform/json_lines.h"

namespace polanvik::platform {

using namespace std::chrono_literals;

JsonLinesChild::JsonLinesChild(std::string name, std::function<void(const json&)> onEvent)
    : name_(std::move(name)), onEvent_(std::move(onEvent)) {}

JsonLinesChild::~JsonLinesChild() { Stop(); }

const Error& JsonLinesChild::TimedOut() {
  static const Error timedOut("no answer in time");
  return timedOut;
}

bool JsonLinesChild::Running() const {
  std::lock_guard lock(mu_);
  return !dead_;
}

void JsonLinesChild::Stop() {
  if (child_) {
    child_->CloseStdin();
    child_->Kill();
  }
  if (reader_.joinable()) reader_.join();
  child_.reset();
  std::lock_guard lock(mu_);
  dead_ = true;
}

Error JsonLinesChild::Start(const std::vector<std::string>& argv, std::vector<std::string> env) {
  Stop();
  auto child =
      Child::Start({.argv = argv, .env = std::move(env), .stdinPipe = true, .stdoutPipe = true});
  if (!child) return Error::Wrap("start " + name_, child.error());
  child_ = std::move(*child);
  {
    std::lock_guard lock(mu_);
    dead_ = false;
    replies_.clear();
  }
  reader_ = std::thread([this, c = child_.get()] { readLoop(c); });
  return {};
}

void JsonLinesChild::readLoop(Child* child) {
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
      if (onEvent_) onEvent_(msg);
      continue;
    }
    if (!msg.contains("id") || !msg["id"].is_number_integer()) continue;
    int64_t id = msg["id"].get<int64_t>();
    std::lock_guard lock(mu_);
    replies_[id] = std::move(msg);
    replied_.notify_all();
  }
  std::lock_guard lock(mu_);
  dead_ = true;
  replied_.notify_all();
}

Result<nlohmann::json> JsonLinesChild::Call(json request, Clock::time_point deadline) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
  }
  request["id"] = id;
  if (!child_) return Error(name_ + " ended");
  if (auto err = child_->Write(request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"))
    return Error::Wrap(name_, err);
  std::unique_lock lock(mu_);
  bool answered = replied_.wait_until(lock, deadline, [&] { return replies_.count(id) || dead_; });
  if (replies_.count(id)) {
    json reply = std::move(replies_[id]);
    replies_.erase(id);
    return reply;
  }
  lock.unlock();
  if (!answered) {
    // A hung child: the next call starts afresh rather than wait behind it.
    Stop();
    return TimedOut();
  }
  std::lock_guard relock(mu_);
  return fatal_.empty() ? Error(name_ + " ended") : Error::Wrap(name_, Error(fatal_));
}

}  // namespace polanvik::platform
