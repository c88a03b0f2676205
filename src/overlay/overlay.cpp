#include "overlay/overlay.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "util/log.h"
#include "util/task.h"

namespace polanvik::overlay {

struct ProcessOverlay::State {
  std::unique_ptr<platform::Child> child;
  std::mutex mu;        // guards closed, stdinOpen and every write to the pipe
  bool closed = false;  // never reset: a closed overlay stays closed
  bool stdinOpen = true;
};

ProcessOverlay::ProcessOverlay(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProcessOverlay::~ProcessOverlay() {
  // An overlay dropped without Close would leave the dot on screen for good.
  Close();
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
        state->closed = true;
        if (state->stdinOpen) {
          state->child->CloseStdin();
          state->stdinOpen = false;
        }
      }
      if (onExit) onExit();
    });
  };
  try {
    overlay->waiter_ = std::thread(std::move(wait));
  } catch (const std::system_error& e) {
    // Without its waiter the overlay cannot work; the child goes with it.
    return Error::Wrap("start overlay", Error(e.what()));
  }
  return overlay;
}

void ProcessOverlay::send(std::string_view line) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->stdinOpen) return;
  // One write per line, so lines from different callers never interleave.
  std::string whole(line);
  whole.push_back('\n');
  if (Error err = state_->child->Write(whole)) LOG("[Overlay] 发送命令失败: {}", err.message());
}

void ProcessOverlay::Show(double x, double y) { send(fmt::format("show {:.4f} {:.4f}", x, y)); }

void ProcessOverlay::Move(double x, double y) { send(fmt::format("move {:.4f} {:.4f}", x, y)); }

void ProcessOverlay::Hide() { send("hide"); }

void ProcessOverlay::SetColor(const std::string& color) {
  std::string name = color;
  std::erase_if(name, [](char c) { return c == '\r' || c == '\n'; });
  send("color " + name);
}

void ProcessOverlay::Close() {
  // A sender normally holds the lock for one short write; give it a moment.
  std::unique_lock lock(state_->mu, std::defer_lock);
  for (int tries = 0; tries < 20 && !lock.try_lock(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!lock.owns_lock()) {
    // A sender is stuck on a full pipe because the program stopped reading
    // (or was stopped), holding the child's stdin lock as well. The child's
    // Kill takes neither that lock nor waits for a Wait in progress, so
    // shutting down never hangs on the overlay.
    state_->child->Kill();
    lock.lock();
  }
  state_->closed = true;
  if (state_->stdinOpen) {
    (void)state_->child->Write("quit\n");
    state_->child->CloseStdin();
    state_->stdinOpen = false;
  }
  // No grace period: the program must not depend on anything after "quit".
  state_->child->Kill();
}

}  // namespace polanvik::overlay
