#include "app/core.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "util/task.h"

namespace polanvik::app {

namespace asio = boost::asio;

void Core::Go(const std::string& name, std::function<void()> body) {
  asio::post(rt.blocking, [name, body = std::move(body)] { recoverPanic(name, body); });
}

void Core::After(std::chrono::milliseconds delay, const std::string& name,
                 std::function<void()> body) {
  auto timer = std::make_shared<asio::steady_timer>(rt.io, delay);
  timer->async_wait([this, timer, name, body = std::move(body)](boost::system::error_code ec) {
    if (!ec) Go(name, body);
  });
}

namespace {

// Fires every period from its start. A tick that falls due while the body is
// still running waits (one at most); further ones are dropped. A failure that
// escapes the body ends the task for the rest of the run.
struct Ticker : std::enable_shared_from_this<Ticker> {
  Ticker(Core& c, std::chrono::milliseconds p, std::string n, std::function<void()> b)
      : core(c), timer(c.rt.io), period(p), name(std::move(n)), body(std::move(b)) {}

  void schedule() {
    next += period;
    timer.expires_at(next);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->mu);
        if (self->ended) return;
        if (self->busy) {
          self->pending = true;
        } else {
          self->busy = true;
          self->run();
        }
      }
      self->schedule();
    });
  }

  void run() {
    asio::post(core.rt.blocking, [self = shared_from_this()] {
      bool finished = false;
      recoverPanic(self->name, [&] {
        self->body();
        finished = true;
      });
      std::lock_guard lock(self->mu);
      if (!finished) {
        self->ended = true;
      } else if (self->pending) {
        self->pending = false;
        self->run();
      } else {
        self->busy = false;
      }
    });
  }

  Core& core;
  asio::steady_timer timer;
  std::chrono::milliseconds period;
  std::string name;
  std::function<void()> body;
  std::mutex mu;
  bool busy = false, pending = false, ended = false;
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
};

// The next start after a run that began at `start`: `period` after it, or
// the first whole period after now when the run took longer.
std::chrono::steady_clock::time_point nextStart(std::chrono::steady_clock::time_point start,
                                                std::chrono::milliseconds period) {
  auto now = std::chrono::steady_clock::now();
  if (period <= std::chrono::milliseconds::zero()) return now;
  auto periods = (now - start) / period + 1;
  return start + periods * period;
}

struct Repeater : std::enable_shared_from_this<Repeater> {
  Repeater(Core& c, std::string n, std::function<std::chrono::milliseconds()> b)
      : core(c), timer(c.rt.io), name(std::move(n)), body(std::move(b)) {}

  void wait(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) asio::post(self->core.rt.blocking, [self] { self->run(); });
    });
  }

  void run() {
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> period;
    recoverPanic(name, [&] { period = body(); });
    if (period) wait(nextStart(start, *period));
  }

  Core& core;
  asio::steady_timer timer;
  std::string name;
  std::function<std::chrono::milliseconds()> body;
};

}  // namespace

void Core::Repeat(std::chrono::milliseconds first, const std::string& name,
                  std::function<std::chrono::milliseconds()> body) {
  auto repeater = std::make_shared<Repeater>(*this, name, std::move(body));
  repeater->wait(std::chrono::steady_clock::now() + first);
}

void Core::Every(std::chrono::milliseconds period, const std::string& name,
                 std::function<void()> body) {
  auto ticker = std::make_shared<Ticker>(*this, period, name, std::move(body));
  ticker->schedule();
}

void followPresenterWindow(Core& core) {
  if (core.laserWindowAsked.exchange(true)) return;
  core.Go("laser-window", [&core] {
    // Cleared first: a request made during the lookup gets a lookup of its own.
    core.laserWindowAsked = false;
    core.slot->FollowWindow();
  });
}

}  // namespace polanvik::app
