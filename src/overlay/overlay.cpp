#include "overlay/overlay.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>

#include "util/log.h"
#include "util/task.h"

namespace polanvik::overlay {

namespace {

// The overlay program reads lines of at most 255 bytes, line feed included.
constexpr std::size_t kMaxLine = 254;
// Lines waiting for a program that has stopped reading. Moves never add to
// them (a new move replaces a waiting one); past this bound the waiting lines
// are folded into the state they lead to, so a phone cannot grow them forever.
constexpr std::size_t kMaxPending = 4096;
// How long Close lets the writer hand what is queued, "quit" included, to the
// program before the kill.
constexpr auto kCloseFlush = std::chrono::milliseconds(200);

enum class Kind { Move, Show, Hide, Color, Window, Quit };

struct Line {
  Kind kind;
  std::string text;  // without the line feed
};

// Far beyond any screen edge, yet short enough for the program's line limit;
// NaN has no place and reads as 0, as the program reads a word that is no number.
double coordinate(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, -1e6, 1e6);
}

std::string place(std::string_view verb, double x, double y) {
  return fmt::format("{} {:.4f} {:.4f}", verb, coordinate(x), coordinate(y));
}

// The same effect as `lines`, in at most three lines: the last colour, the
// last window, then the last of show, move and hide. The program's colour
// applies to the dot at once, and a new window re-places the dot where it is,
// so their order against the rest does not change what is seen.
void fold(std::deque<Line>& lines) {
  std::optional<Line> color, window, last;
  for (auto& l : lines) {
    if (l.kind == Kind::Color)
      color = std::move(l);
    else if (l.kind == Kind::Window)
      window = std::move(l);
    else
      last = std::move(l);
  }
  lines.clear();
  if (color) lines.push_back(std::move(*color));
  if (window) lines.push_back(std::move(*window));
  if (last) lines.push_back(std::move(*last));
}

}  // namespace

struct ProcessOverlay::State {
  std::unique_ptr<platform::Child> child;
  std::mutex mu;  // guards what follows; never held across a write to the pipe
  std::condition_variable wake;     // for the writer: lines queued, or stop set
  std::condition_variable caughtUp;  // for Close: the writer is done
  std::deque<Line> pending;
  bool closed = false;      // never reset: a closed overlay stays closed
  bool stop = false;        // the writer ends once pending is empty
  bool writing = false;     // someone is writing to the pipe; lines queue behind it
  bool writerDone = false;  // the writer has closed the pipe and ended

  // Sends a line unless the overlay is closed. With nothing queued the caller
  // writes it itself when the pipe takes it without blocking: a hand-over to
  // the writer thread costs a wake-up, which on a busy machine is most of a
  // move's way to the screen. Otherwise it queues; a move replaces a move that
  // still waits right before it.
  void push(Kind kind, std::string text) {
    std::unique_lock lock(mu);
    if (closed) return;
    if (pending.empty() && !writing) {
      writing = true;
      lock.unlock();
      Result<bool> sent = child->TryWrite(text + '\n');
      lock.lock();
      writing = false;
      if (!sent.ok()) {
        failedLocked(sent.error());
      } else if (!*sent) {
        // Older than anything queued meanwhile; a newer move makes it moot.
        if (!(kind == Kind::Move && !pending.empty() && pending.front().kind == Kind::Move))
          queueLocked(pending.begin(), kind, std::move(text));
      }
    } else if (kind == Kind::Move && !pending.empty() && pending.back().kind == Kind::Move) {
      pending.back().text = std::move(text);
    } else {
      queueLocked(pending.end(), kind, std::move(text));
    }
    bool more = !pending.empty() || stop;
    lock.unlock();
    if (more) wake.notify_one();
  }

  // Under mu: the line waits for the writer at `at`; past the bound the
  // waiting lines are folded.
  void queueLocked(std::deque<Line>::iterator at, Kind kind, std::string text) {
    pending.insert(at, {kind, std::move(text)});
    if (pending.size() > kMaxPending) fold(pending);
  }

  // Under mu: a write failed; a pipe that failed once may hold a torn line, so
  // nothing more goes in.
  void failedLocked(const Error& err) {
    if (!closed) LOG("[Overlay] 发送命令失败: {}", err.message());
    lostLocked(err.message());
  }

  // Under mu: the program is gone or unreachable while the talk goes on.
  void lostLocked(const std::string& why) {
    pending.clear();
    if (closed) return;
    closed = true;
    LOG("[Overlay] 覆盖层程序已停止: {}（激光笔功能将不可用）", why);
  }

  void writeLoop() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return !writing && (!pending.empty() || stop); });
        if (pending.empty()) break;
        batch.clear();
        for (const auto& l : pending) {
          batch += l.text;
          batch += '\n';
        }
        pending.clear();
        writing = true;
      }
      // A write that may block for as long as the program does not read, on
      // this thread, which nobody waits for; callers queue meanwhile.
      Error err = child->Write(batch);
      std::lock_guard lock(mu);
      writing = false;
      if (err) {
        failedLocked(err);
        break;
      }
    }
    child->CloseStdin();
    {
      std::lock_guard lock(mu);
      writerDone = true;
    }
    caughtUp.notify_all();
  }
};

ProcessOverlay::ProcessOverlay(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProcessOverlay::~ProcessOverlay() {
  // An overlay dropped without Close would leave the dot on screen for good.
  Close();
  if (writer_.joinable()) writer_.join();
  if (waiter_.joinable()) waiter_.join();
}

namespace {

// A write to a pipe whose reader has gone must come back as an error rather
// than end the whole program; a handler someone else installed is kept.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

Result<std::shared_ptr<ProcessOverlay>> NewProcessOverlay(platform::StartOptions cmd,
                                                          std::function<void()> onExit) {
  ignoreSigpipe();
  cmd.stdinPipe = true;
  auto child = platform::Child::Start(cmd);
  if (!child.ok()) {
    Error err = child.error();
    if (err.message().starts_with("pipe:")) return Error::Wrap("stdin pipe", err);
    return Error::Wrap("start overlay", err);
  }
  auto state = std::make_shared<ProcessOverlay::State>();
  state->child = std::move(*child);
  std::shared_ptr<ProcessOverlay> overlay(new ProcessOverlay(state));
  // The only place that waits for the program.
  auto wait = [state, onExit = std::move(onExit)] {
    recoverPanic("overlay-wait", [&] {
      platform::RunResult end = state->child->Wait();
      if (!end.success()) LOG("[Overlay] 子进程退出: {}", platform::ExitText(end));
      {
        std::lock_guard lock(state->mu);
        state->lostLocked("overlay exited: " + platform::ExitText(end));
        state->stop = true;
      }
      state->wake.notify_one();
      if (onExit) onExit();
    });
  };
  auto write = [state] { recoverPanic("overlay-write", [&] { state->writeLoop(); }); };
  try {
    overlay->writer_ = std::thread(std::move(write));
    overlay->waiter_ = std::thread(std::move(wait));
  } catch (const std::system_error& e) {
    // Without its threads the overlay cannot work; the destructor's Close
    // ends the program and joins what did start.
    return Error::Wrap("start overlay", Error(e.what()));
  }
  return overlay;
}

void ProcessOverlay::Show(double x, double y) { state_->push(Kind::Show, place("show", x, y)); }

void ProcessOverlay::Move(double x, double y) { state_->push(Kind::Move, place("move", x, y)); }

void ProcessOverlay::Hide() { state_->push(Kind::Hide, "hide"); }

void ProcessOverlay::SetColor(const std::string& color) {
  // Only the names the program knows go down the pipe: the phone's text could
  // otherwise carry further commands or overrun the program's line limit.
  std::string name = color;
  std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
  if (name != "green" && name != "blue") name = "red";
  state_->push(Kind::Color, "color " + name);
}

void ProcessOverlay::SetWindow(uint64_t window) {
  state_->push(Kind::Window, fmt::format("window {}", window));
}

void ProcessOverlay::Close() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.closed) {
    s.closed = true;
    s.pending.push_back({Kind::Quit, "quit"});
  }
  s.stop = true;
  s.wake.notify_one();
  // The writer passes what is queued on and closes the pipe; a program that
  // stopped reading gets no more than a moment before the kill.
  s.caughtUp.wait_for(lock, kCloseFlush, [&] { return s.writerDone; });
  lock.unlock();
  // No grace period: the program must not depend on anything after "quit".
  // The kill also frees a writer stuck on a full pipe.
  s.child->Kill();
}

static_assert(sizeof("show -1000000.0000 -1000000.0000") - 1 <= kMaxLine);
static_assert(sizeof("color green") - 1 <= kMaxLine);
static_assert(sizeof("window 18446744073709551615") - 1 <= kMaxLine);

}  // namespace polanvik::overlay
