#include "app/core.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

}  // namespace

void Core::Every(std::chrono::milliseconds period, const std::string& name,
                 std::function<void()> body) {
  auto ticker = std::make_shared<Ticker>(*this, period, name, std::move(body));
  ticker->schedule();
}

std::pair<std::shared_ptr<presenter::Presenter>, bool> Core::Current() {
  std::lock_guard lock(pptMu);
  return {ppt, hasPPT};
}

}  // namespace polanvik::app
