#pragma once

// The laser dot. The dot is drawn by a separate overlay program; this folder
// runs it and feeds it one-line text commands on its standard input:
//   "show X Y", "move X Y" (four decimals), "hide", "color NAME", "quit",
//   "window ID" (the decimal X window id the dot's screen follows; 0: none).
// Every operation returns at once, callable from any thread: it writes its line
// itself when nothing waits and the pipe takes it without blocking, else
// queues it for a writer thread of the overlay's own, so a program that stops
// reading never holds up a caller.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "util/error.h"

namespace polanvik::overlay {

// Positions are fractions of the presentation's screen (else the main one)
// from its top-left corner, passed on as given (not clamped).
class LaserOverlay {
 public:
  virtual ~LaserOverlay() = default;
  // Stops the overlay program; later operations do nothing.
  virtual void Close() = 0;
  virtual void Hide() = 0;
  // Puts the dot at (x, y) and shows it.
  virtual void Move(double x, double y) = 0;
  // "green", "blue"; any other name shows red (and reaches the program as "red").
  virtual void SetColor(const std::string& color) = 0;
  virtual void Show(double x, double y) = 0;
  // The window that shows the presentation (an X window id; 0: none known):
  // the dot covers the monitor it is on, else the primary one.
  virtual void SetWindow(uint64_t window) = 0;
};

// A running overlay program with a pipe on its standard input.
class ProcessOverlay : public LaserOverlay {
 public:
  ~ProcessOverlay() override;
  ProcessOverlay(const ProcessOverlay&) = delete;
  ProcessOverlay& operator=(const ProcessOverlay&) = delete;

  void Close() override;
  void Hide() override;
  void Move(double x, double y) override;
  void SetColor(const std::string& color) override;
  void Show(double x, double y) override;
  void SetWindow(uint64_t window) override;

 private:
  struct State;
  explicit ProcessOverlay(std::shared_ptr<State> state);
  friend Result<std::shared_ptr<ProcessOverlay>> NewProcessOverlay(platform::StartOptions,
                                                                   std::function<void()>);
  std::shared_ptr<State> state_;
  std::thread waiter_;
  std::thread writer_;
};

// Starts `cmd` (argv and extra environment; its standard input becomes the
// command pipe) and watches it from a waiting thread. `onExit` runs once on
// that thread after the program has ended and the overlay is closed.
// Errors: "stdin pipe: ...", "start overlay: ...".
Result<std::shared_ptr<ProcessOverlay>> NewProcessOverlay(platform::StartOptions cmd,
                                                          std::function<void()> onExit = {});

// Writes the embedded overlay program into a private temporary directory
// "polanvik-overlay-<digits>" and starts it there; the directory is removed
// once the program has ended, and by Close itself.
Result<std::shared_ptr<LaserOverlay>> NewLaserOverlay();

}  // namespace polanvik::overlay
