/*
 * Runs a child with three pipes and two reader threads. One thread reads stdout lines: objects
 * carrying "event" go to onEvent, and replies are filed by "id" in a map that Call waits on. The
 * other thread keeps the last printable stderr line. One mutex guards the flags and maps, and two
 * condition variables signal new replies and the end of stderr. Start stops any previous child
 * first, and Stop joins both threads before dropping the Child, so the raw pointers the threads
 * hold stay valid.
 */
#include "platform/json_lines.h"

#include <string_view>

namespace polanvik::platform {

using namespace std::chrono_literals;

namespace {

// Length of the UTF-8 sequence at `s[i]`, 0 when it is broken.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte fixes the length: 0xC3 gives 2, 0xE2 gives 3, and a stray continuation byte
  // (0x80–0xBF) gives 0.
  size_t n = c < 0x80             ? 1
             : (c & 0xE0) == 0xC0 ? 2
             : (c & 0xF0) == 0xE0 ? 3
             : (c & 0xF8) == 0xF0 ? 4
                                  : 0;
  // A sequence cut off by the end of the string counts as broken.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  // Overlong forms and what lies beyond U+10FFFF are broken too.
  if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) ||
      (n == 4 && c == 0xF0 && byte(i + 1) < 0x90) || (n == 4 && c > 0xF4) ||
      (n == 4 && c == 0xF4 && byte(i + 1) > 0x8F))
    return 0;
  return n;
}

// A line fit for the log: control characters become blanks, broken UTF-8 a
// '?', blanks at either end go.
std::string printable(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    size_t n = utf8Length(line, i);
    // Only the one bad byte is replaced and skipped, so the next byte is examined afresh.
    if (n == 0) {
      out += '?';
      ++i;
    } else if (n == 1 && (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7F)) {
      out += ' ';
      ++i;
    } else {
      out.append(line.substr(i, n));
      i += n;
    }
  }
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  // Trimming removes spaces only, which by now include the blanked controls: "\tfoo\r" becomes
  // "foo".
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace

JsonLinesChild::JsonLinesChild(std::string name, std::function<void(const json&)> onEvent,
                               std::function<void(const Ended&)> onEnded)
    : name_(std::move(name)), onEvent_(std::move(onEvent)), onEnded_(std::move(onEnded)) {}

JsonLinesChild::~JsonLinesChild() { Stop(); }

const Error& JsonLinesChild::TimedOut() {
  static const Error timedOut("no answer in time");
  return timedOut;
}

bool JsonLinesChild::Running() const {
  std::lock_guard lock(mu_);
  return !dead_;
}

std::string JsonLinesChild::LastErrorLine() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

void JsonLinesChild::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the kill, so that readLoop, on seeing the end of the pipe, knows the end was
    // asked for and skips onEnded.
    stopping_ = true;
  }
  if (child_) {
    child_->CloseStdin();
    child_->Kill();
  }
  if (reader_.joinable()) reader_.join();
  if (errorReader_.joinable()) errorReader_.join();
  // The Child is dropped only after both threads have joined, because each holds a raw pointer to
  // it.
  child_.reset();
  std::lock_guard lock(mu_);
  dead_ = true;
}

Error JsonLinesChild::Start(const std::vector<std::string>& argv, std::vector<std::string> env) {
  Stop();
  auto child = Child::Start({.argv = argv,
                             .env = std::move(env),
                             .stdinPipe = true,
                             .stdoutPipe = true,
                             .stderrPipe = true});
  if (!child) return Error::Wrap("start " + name_, child.error());
  child_ = std::move(*child);
  {
    std::lock_guard lock(mu_);
    dead_ = false;
    stopping_ = false;
    errorsDone_ = false;
    replies_.clear();
    lastError_.clear();
  }
  errorReader_ = std::thread([this, c = child_.get()] { readErrors(c); });
  reader_ = std::thread([this, c = child_.get()] { readLoop(c); });
  return {};
}

void JsonLinesChild::readErrors(Child* child) {
  for (;;) {
    auto line = child->ReadErrorLine(24h, kMaxErrorLine);
    if (!line) {
      // Timeouts of the long read are retried; any other error, such as the pipe ending, ends the
      // loop.
      if (line.error().message() == "read from child: timed out") continue;
      break;
    }
    std::string text = printable(*line);
    if (text.empty()) continue;
    std::lock_guard lock(mu_);
    lastError_ = std::move(text);
  }
  std::lock_guard lock(mu_);
  errorsDone_ = true;
  errorsEnded_.notify_all();
}

void JsonLinesChild::readLoop(Child* child) {
  for (;;) {
    auto line = child->ReadLine(24h);
    if (!line) {
      if (line.error().message() == "read from child: timed out") continue;
      break;
    }
    json msg = json::parse(*line, nullptr, false);
    // json::parse with exceptions off yields a discarded value on bad input, which is not an
    // object, so malformed lines are dropped.
    if (!msg.is_object()) continue;
    if (msg.contains("event")) {
      if (msg["event"] == "fatal") {
        std::lock_guard lock(mu_);
        // Remembered so that a Call which later finds the child dead can report what it said.
        fatal_ = msg.value("error", "");
      }
      if (onEvent_) onEvent_(msg);
      continue;
    }
    if (!msg.contains("id") || !msg["id"].is_number_integer()) continue;
    int64_t id = msg["id"].get<int64_t>();
    std::lock_guard lock(mu_);
    // A reply whose id nobody waits for stays here until the next Start clears the map.
    replies_[id] = std::move(msg);
    replied_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    dead_ = true;
    replied_.notify_all();
    if (stopping_ || !onEnded_) return;
  }
  // Ended by itself (a Stop from now on comes after): how, and its last
  // words, which may still be on their way.
  RunResult status = child->Wait();
  Ended ended{ExitText(status), ""};
  {
    std::unique_lock lock(mu_);
    // Waits at most 500ms for the stderr reader to reach its end, so the child's final stderr line
    // can still be included.
    errorsEnded_.wait_for(lock, 500ms, [&] { return errorsDone_; });
    ended.lastErrorLine = lastError_;
  }
  onEnded_(ended);
}

Result<nlohmann::json> JsonLinesChild::Call(json request, Clock::time_point deadline) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1 and Start never resets them, so an id is not reused within this object.
    id = nextId_++;
  }
  request["id"] = id;
  if (!child_) return Error(name_ + " ended");
  // dump(-1) writes a single line, and the replace handler substitutes invalid UTF-8 instead of
  // throwing.
  if (auto err = child_->Write(request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"))
    return Error::Wrap(name_, err);
  std::unique_lock lock(mu_);
  bool answered = replied_.wait_until(lock, deadline, [&] { return replies_.count(id) || dead_; });
  // The reply is checked first, so an answer that arrived just before the child died is still
  // returned.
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
  // The child is dead: the error carries its fatal event text when there was one.
  return fatal_.empty() ? Error(name_ + " ended") : Error::Wrap(name_, Error(fatal_));
}

}  // namespace polanvik::platform
