/*
 * Routes each decoded phone frame through a static table to one member coroutine, which decodes
 * its payload, updates the LAN room state or the relay laser spot, and hands the installed handler
 * to RunBlocking so it runs on the blocking pool. Handler sets are copied and swapped whole per
 * transport, so a message in flight keeps the set it loaded. LAN slide commands go through
 * StepLan, which holds CommandMutex across the handler and the room step. stepSlide holds the
 * arithmetic of the three moving slide actions.
 */
#include "phone/dispatcher.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>

#include "phone/room.h"
#include "util/log.h"
#include "util/task.h"

namespace polanvik::phone {

namespace asio = boost::asio;

// One row of kRoutes: a message type compared exactly with the decoded type, the transports on
// which it is accepted, and the member coroutine that handles it.
struct Dispatcher::Route {
  std::string_view type;
  bool lan;    // handled when it comes from a LAN phone
  bool relay;  // handled when it comes through the relay
  asio::awaitable<void> (Dispatcher::*handle)(PhoneLink&, const json::Value&);
};

// Types not listed for a transport are unknown to it: the desktop never
// expects its own messages back, and "disconnected" only the relay sends.
const Dispatcher::Route Dispatcher::kRoutes[] = {
    {kTypeJoin, true, true, &Dispatcher::onJoin},
    {kTypePing, true, true, &Dispatcher::onPing},
    {kTypeSlideCmd, true, true, &Dispatcher::onSlideCmd},
    {kTypeLaserMove, true, true, &Dispatcher::onLaserMove},
    {kTypeLaserActive, true, true, &Dispatcher::onLaserActive},
    {kTypeDisconnected, false, true, &Dispatcher::onDisconnected},
    {kTypeStateRequest, true, true, &Dispatcher::onStateRequest},
    {kTypeStageHello, true, false, &Dispatcher::onStageHello},
    {kTypeBlank, true, false, &Dispatcher::onBlank},
};

// Both slots start as empty handler sets, so Handlers never dereferences a null pointer and every
// lookup before a Set call finds an empty function and skips it.
Dispatcher::Dispatcher(std::shared_ptr<Room> room, asio::thread_pool& blocking)
    : room_(std::move(room)),
      blocking_(blocking),
      lan_(std::make_shared<const PhoneHandlers>()),
      relay_(std::make_shared<const PhoneHandlers>()) {}

// Copy-on-write: the current set is copied, changed and stored as a new pointer. setMu_ keeps two
// setters from copying the same old set, where one would lose the other's change; readers take no
// lock and see either the old or the new set whole.
void Dispatcher::update(Via via, const std::function<void(PhoneHandlers&)>& change) {
  std::lock_guard lock(setMu_);
  auto next = std::make_shared<PhoneHandlers>(*slot(via).load());
  change(*next);
  slot(via).store(std::move(next));
}

void Dispatcher::SetSlideHandler(Via via, SlideHandler h) {
  update(via, [&](PhoneHandlers& hs) { hs.onSlideCmd = std::move(h); });
}

void Dispatcher::SetLaserHandlers(Via via, LaserMoveHandler move, LaserActiveHandler active) {
  update(via, [&](PhoneHandlers& hs) {
    hs.onLaserMove = std::move(move);
    hs.onLaserActive = std::move(active);
  });
}

void Dispatcher::SetPhoneHandlers(Via via, PhoneHandler connect, PhoneHandler disconnect) {
  update(via, [&](PhoneHandlers& hs) {
    hs.onConnect = std::move(connect);
    hs.onDisconnect = std::move(disconnect);
  });
}

void Dispatcher::SetStateHandler(Via via, StateHandler h) {
  update(via, [&](PhoneHandlers& hs) { hs.onStateRequest = std::move(h); });
}

void Dispatcher::SetStageHandlers(Via via, StageHelloHandler hello, BlankHandler blank) {
  update(via, [&](PhoneHandlers& hs) {
    hs.onStageHello = std::move(hello);
    hs.onBlank = std::move(blank);
  });
}

// Returns a copy, so a handler set or replaced afterwards does not change the functions a caller
// already holds.
PhoneHandlers Dispatcher::Handlers(Via via) const { return *slot(via).load(); }

// A LAN dispatcher reads the spot from the room state, which onLaserMove writes; the relay, or LAN
// with no room, reads relayLaser_ under laserMu_, which starts at the centre (0.5, 0.5).
LaserSpot Dispatcher::Laser(Via via) const {
  if (via == Via::Lan && room_) {
    SyncState s = room_->GetState();
    return {s.LaserX, s.LaserY};
  }
  std::lock_guard lock(laserMu_);
  return relayLaser_;
}

// Wraps the hop to the pool as an asio asynchronous operation completing with an exception_ptr;
// use_awaitable rethrows a non-null one in the awaiting coroutine.
asio::awaitable<void> Dispatcher::RunBlocking(std::function<void()> fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&pool = blocking_](auto handler, std::function<void()> fn) {
        // The work guard keeps the caller's executor counted as busy while fn runs on the pool, so
        // the completion posted back still has somewhere to run.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          fn = std::move(fn)]() mutable {
          std::exception_ptr failure;
          // Any exception is caught on the pool thread and carried back in failure instead of
          // escaping into the pool.
          try {
            fn();
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = work.get_executor();
          // The completion is posted to the caller's executor rather than called on the pool
          // thread, so the coroutine resumes where it was running.
          asio::post(ex, [handler = std::move(handler), failure]() mutable {
            std::move(handler)(failure);
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

asio::awaitable<void> Dispatcher::Dispatch(PhoneLink& link, std::string_view frame) {
  const Via via = link.Transport();
  auto msg = DecodeMessage(frame);
  // A frame that does not decode is logged with the error and dropped; no reply is sent.
  if (!msg) {
    if (via == Via::Lan) {
      LOG("Invalid message: {}", msg.error());
    } else {
      LOG("[CloudRelay] 消息解析失败: {}", msg.error());
    }
    co_return;
  }
  // The first row whose type matches and that accepts this transport wins; a type listed only for
  // the other transport falls through to the unknown-type log, e.g. "disconnected" from a LAN
  // phone.
  for (const Route& r : kRoutes) {
    if (r.type != msg->Type || !(via == Via::Lan ? r.lan : r.relay)) continue;
    // Awaiting the handler here is what makes Dispatch complete only once the message is fully
    // handled.
    co_await (this->*r.handle)(link, msg->Payload);
    co_return;
  }
  if (via == Via::Lan) {
    LOG("Unknown message type: {} (payload: {})", msg->Type, FormatValue(msg->Payload));
  } else {
    LOG("[CloudRelay] 未知消息类型: {}", msg->Type);
  }
}

asio::awaitable<void> Dispatcher::onJoin(PhoneLink& link, const json::Value&) {
  // A LAN join is only logged; over the relay a join means a phone connected and runs the relay
  // connect handler.
  if (link.Transport() == Via::Lan) {
    // The room was chosen by the connection's query already.
    LOG("[WS] Phone sent redundant join for room {} (already joined)", room_->Code());
    co_return;
  }
  LOG("[CloudRelay] 手机已连接");
  // The connect handler reads the presenter, which can take seconds.
  PhoneHandler h = Handlers(Via::Relay).onConnect;
  if (h) co_await RunBlocking(std::move(h));
}

asio::awaitable<void> Dispatcher::onDisconnected(PhoneLink&, const json::Value&) {
  LOG("[CloudRelay] 手机已断开");
  // Only the relay routes this type here, so the relay handler set is always the one read.
  PhoneHandler h = Handlers(Via::Relay).onDisconnect;
  if (h) co_await RunBlocking(std::move(h));
}

asio::awaitable<void> Dispatcher::onStateRequest(PhoneLink& link, const json::Value&) {
  StateHandler h = Handlers(link.Transport()).onStateRequest;
  if (!h) co_return;
  // Reading titles and notes runs presenter scripts: never on an I/O thread.
  SlideUpdatePayload state;
  // The job writes state through a reference; the co_await below keeps this coroutine frame alive
  // until the job has finished, and only then is state sent.
  std::function<void()> job = [&state, h] { state = h(); };
  co_await RunBlocking(std::move(job));
  // The answer goes only to the asking connection, as a slide-update message carrying the whole
  // payload.
  link.Reply(Message{std::string(kTypeSlideUpdate), ToJSON(state)});
}

asio::awaitable<void> Dispatcher::onStageHello(PhoneLink& link, const json::Value&) {
  StageHelloHandler h = Handlers(link.Transport()).onStageHello;
  auto conn = link.Conn();
  // Nothing runs when no handler is installed or the link has no connection to send to later.
  if (!h || !conn) co_return;
  // The answer reads the presenter: never on an I/O thread.
  std::function<void()> job = [h, conn] { h(conn); };
  co_await RunBlocking(std::move(job));
}

asio::awaitable<void> Dispatcher::onBlank(PhoneLink& link, const json::Value& payload) {
  BlankHandler h = Handlers(link.Transport()).onBlank;
  auto conn = link.Conn();
  if (!h || !conn) co_return;
  std::string mode;
  // mode stays empty when the payload is not an object or has no string "mode"; the handler still
  // runs with the empty mode.
  if (payload.is_object()) {
    const json::Value* v = json::FindKey(payload, "mode");
    if (v && v->is_string()) mode = v->get<std::string>();
  }
  std::function<void()> job = [h, conn, mode] { h(conn, mode); };
  co_await RunBlocking(std::move(job));
}

asio::awaitable<void> Dispatcher::onPing(PhoneLink& link, const json::Value&) {
  // Answered on the same link with a bare pong; no handler is consulted.
  link.Reply(kTypePong);
  co_return;
}

asio::awaitable<void> Dispatcher::onSlideCmd(PhoneLink& link, const json::Value& payload) {
  SlideCmdPayload cmd;
  // A payload that fails to decode drops the command silently, since decodePayload returns a
  // non-empty Error on failure.
  if (decodePayload(payload, cmd)) co_return;
  // Presenter commands run scripts of up to seconds: never on an I/O thread.
  std::function<void()> job;
  if (link.Transport() == Via::Lan) {
    // LAN commands go through StepLan so the room is stepped under CommandMutex; the relay path
    // only calls its own handler and keeps no slide state.
    job = [this, cmd] { StepLan(room_, cmd); };
  } else {
    LOG("[CloudRelay] 收到翻页指令: {}", cmd.Action);
    if (SlideHandler h = Handlers(Via::Relay).onSlideCmd) job = [cmd, h] { h(cmd); };
  }
  // job stays empty when the relay has no slide handler, and then nothing is awaited.
  if (job) co_await RunBlocking(std::move(job));
}

void Dispatcher::StepLan(const std::shared_ptr<Room>& room, const SlideCmdPayload& cmd) {
  // commandMu_ is held across the handler and the room step; as the handler can block for seconds,
  // this belongs on the blocking pool.
  std::lock_guard lock(commandMu_);
  // The phone gets its answer even when the presenter blew up.
  SlideOutcome outcome = SlideOutcome::Stepped;
  // outcome stays Stepped when no handler is installed, so the room still steps on its own.
  if (SlideHandler h = Handlers(Via::Lan).onSlideCmd)
    recoverPanic("slide-cmd", [&] { outcome = h(cmd); });
  // StayedOnSlide or Failed returns before the room changes, so no update is sent from here.
  if (outcome != SlideOutcome::Stepped) return;
  room->UpdateState([&](SyncState& s) { stepSlide(s, cmd); });
  // The state is read back after the step so the update carries what the room now holds; title and
  // notes go out empty in this short answer.
  SyncState s = room->GetState();
  if (auto conn = room->GetPhoneWS()) {
    sendMsg(*conn, kTypeSlideUpdate,
            SlideUpdatePayload{s.CurrentSlide, s.TotalSlides, s.SlideDirection, "", "", s.HasPPT});
  }
}

asio::awaitable<void> Dispatcher::onLaserMove(PhoneLink& link, const json::Value& payload) {
  LaserMovePayload p;
  if (decodePayload(payload, p)) co_return;
  const Via via = link.Transport();
  // A LAN move also marks the laser active in the room state; a relay move only records the spot
  // that Laser(Via::Relay) returns.
  if (via == Via::Lan) {
    room_->UpdateState([&](SyncState& s) {
      s.LaserX = p.X;
      s.LaserY = p.Y;
      s.LaserActive = true;
    });
  } else {
    std::lock_guard lock(laserMu_);
    relayLaser_ = {p.X, p.Y};
  }
  LaserMoveHandler h = Handlers(via).onLaserMove;
  if (!h) co_return;
  // Built before the co_await: GCC 12 mishandles temporaries inside one.
  std::function<void()> job = [h, p] { h(p.X, p.Y); };
  co_await RunBlocking(std::move(job));
}

asio::awaitable<void> Dispatcher::onLaserActive(PhoneLink& link, const json::Value& payload) {
  LaserActivePayload p;
  if (decodePayload(payload, p)) co_return;
  const Via via = link.Transport();
  // Only the LAN room keeps the active flag; for the relay the flag reaches only the handler.
  if (via == Via::Lan) room_->UpdateState([&](SyncState& s) { s.LaserActive = p.Active; });
  LaserActiveHandler h = Handlers(via).onLaserActive;
  if (!h) co_return;
  std::function<void()> job = [h, p] { h(p.Active, p.Color); };
  co_await RunBlocking(std::move(job));
}

void stepSlide(SyncState& s, const SlideCmdPayload& cmd) {
  // All three moving actions are four characters long, so any other length is turned away before
  // the string compares.
  if (cmd.Action.size() != 4) return;
  if (cmd.Action == "goto") {
    if (cmd.Index >= 0 && cmd.Index < s.TotalSlides) {
      // Direction is 1 when going forward and -1 otherwise, including a goto to the slide on show:
      // with CurrentSlide 3, goto 5 gives 1, goto 3 gives -1 without moving.
      s.SlideDirection = s.CurrentSlide < cmd.Index ? 1 : -1;
      s.CurrentSlide = cmd.Index;
    }
  } else if (cmd.Action == "next") {
    // The first test keeps TotalSlides - 1 from overflowing when TotalSlides is the smallest
    // int64. With 10 slides, slide 8 moves to 9, and 9 stays put.
    if (s.TotalSlides > std::numeric_limits<int64_t>::min() && s.CurrentSlide < s.TotalSlides - 1) {
      s.CurrentSlide++;
      s.SlideDirection = 1;
    }
  } else if (cmd.Action == "prev") {
    // prev stops at slide 0 and leaves the direction unchanged when it does not move.
    if (s.CurrentSlide > 0) {
      s.CurrentSlide--;
      s.SlideDirection = -1;
    }
  }
}

}  // namespace polanvik::phone
