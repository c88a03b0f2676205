/*
 * Runs the LAN phone sessions. HandleWS moves the taken-over socket onto a fresh strand and spawns
 * a Session coroutine, which upgrades the connection, checks the room code through the attempt
 * limiter and takes the room's phone slot. It then feeds each frame to the shared dispatcher until
 * the connection ends. Outgoing frames wait in a per-session queue bounded in bytes and are
 * written one at a time. Past the bound the session is closed; while more than a quarter of it
 * waits, reading pauses. The Server owns the run's one room, the limiter and the dispatcher, and
 * pushes slide updates to whichever phone holds the slot.
 */
#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "http/takeover.h"
#include "util/log.h"
#include "util/task.h"

namespace polanvik::server {

using namespace phone;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// Error texts the way the rest of the log writes them: lower-case first letter.
std::string errorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // Only a capital followed by a lower-case letter is lowered, so "Connection reset" becomes
  // "connection reset" but a message opening with an all-capitals word keeps it.
  if (m.size() > 1 && m[0] >= 'A' && m[0] <= 'Z' && !(m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

const char* closeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

// The end of a session in the words phone developers know from other servers:
// "websocket: close 1000 (normal)" and the like.
std::string readErrorText(const boost::system::error_code& ec, const websocket::close_reason& cr) {
  if (ec == websocket::error::closed) {
    // A close frame without a status code is reported as 1005, the code for "no status".
    int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
    std::string text = fmt::format("websocket: close {} ({})", code, closeName(code));
    if (!cr.reason.empty()) text += ": " + std::string(cr.reason.data(), cr.reason.size());
    return text;
  }
  // The peer dropping the TCP connection without a close frame reads as 1006.
  if (ec == asio::error::eof) return "websocket: close 1006 (abnormal closure): unexpected EOF";
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return "websocket: read limit exceeded";
  }
  return errorText(ec);
}

// Probes idle peers every 15 s, so that a phone that vanished from the network
// ends its session instead of holding the slot for hours.
void enableKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  int fd = socket.native_handle();
  // Both the idle time before the first probe and the gap between probes are 15 s; errors from
  // setsockopt are ignored, so a platform lacking an option keeps its own default.
  int secs = 15;
#if defined(TCP_KEEPIDLE)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#if defined(TCP_KEEPINTVL)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

}  // namespace

// One phone connection: the WebSocket, its strand and its outgoing queue. The
// session coroutine and every queue operation run on the strand.
class Session : public PhoneConn, public PhoneLink, public std::enable_shared_from_this<Session> {
 public:
  Session(Strand strand, tcp::socket socket, size_t maxQueuedBytes)
      : strand_(strand), ws_(std::move(socket)), drained_(strand), maxQueued_(maxQueuedBytes) {}

  void SendText(std::string frame) override {
    // SendText may be called from any thread; posting onto the strand keeps every queue change on
    // it, and the captured shared pointer keeps the session alive until the post runs.
    asio::post(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->enqueue(std::move(frame));
    });
  }

  Via Transport() const override { return Via::Lan; }
  void Reply(std::string_view type) override { sendMsg(*this, type); }
  void Reply(const Message& m) override { sendEncoded(*this, EncodeMessage(m)); }
  std::shared_ptr<PhoneConn> Conn() override { return shared_from_this(); }

  static asio::awaitable<void> Run(std::shared_ptr<Server> srv, std::shared_ptr<Session> self,
                                   std::unique_ptr<http::Takeover> takeover);

 private:
  asio::awaitable<void> serve(Server& srv, http::Takeover& takeover);
  asio::awaitable<void> refuse(std::string frame);
  asio::awaitable<void> readLoop(Server& srv, const std::shared_ptr<Room>& room);
  asio::awaitable<void> waitForQueue();
  void enqueue(std::string frame);
  void writeNext();
  void closeNow();

  Strand strand_;
  websocket::stream<tcp::socket> ws_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  // Set by closeNow; afterwards enqueue drops frames and waitForQueue stops waiting.
  bool closed_ = false;
  // Used only as a signal: it is set never to expire and is cancelled whenever a write completes
  // or the session closes.
  asio::steady_timer drained_;
  const size_t maxQueued_;
  std::string dropped_;            // why the desktop ended the session, if it did
  std::atomic<bool> web_ = false;  // the web remote page, told when it loses the slot
};

void Session::enqueue(std::string frame) {
  if (closed_) return;
  // The bound is checked before adding: with the default 1 MiB, 900 KiB queued plus a 200 KiB
  // frame closes the session instead of growing.
  if (queuedBytes_ + frame.size() > maxQueued_) {
    // Closing ends the read loop, which runs the usual end of a session.
    dropped_ = fmt::format("send queue over {} bytes: phone not reading", maxQueued_);
    closeNow();
    return;
  }
  queuedBytes_ += frame.size();
  queue_.push_back(std::move(frame));
  // A write starts only when the queue was empty; otherwise the running write's handler chains the
  // next, so at most one async_write is ever outstanding on the stream.
  if (queue_.size() == 1) writeNext();
}

void Session::writeNext() {
  // The buffer points into queue_.front(), which stays where it is while frames are pushed behind
  // it.
  ws_.async_write(asio::buffer(queue_.front()),
                  [self = shared_from_this()](boost::system::error_code ec, size_t) {
                    // Writes failing after closeNow are expected and not logged.
                    if (ec && !self->closed_) LOG("Write error: {}", errorText(ec));
                    // The frame is popped even on error, so queuedBytes_ keeps counting only what
                    // is still queued.
                    self->queuedBytes_ -= self->queue_.front().size();
                    self->queue_.pop_front();
                    self->drained_.cancel();
                    if (!self->queue_.empty()) self->writeNext();
                  });
}

asio::awaitable<void> Session::waitForQueue() {
  // With the default 1 MiB, reading resumes once 256 KiB or less waits.
  while (queuedBytes_ > maxQueued_ / 4 && !closed_) {
    // A timer that never expires ends its wait only when cancelled; as_tuple turns the
    // cancellation into a value instead of an exception.
    drained_.expires_at(asio::steady_timer::time_point::max());
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Session::closeNow() {
  closed_ = true;
  drained_.cancel();
  boost::system::error_code ignored;
  // Closing the socket makes the pending read fail, which ends readLoop and with it the session.
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

asio::awaitable<void> Session::refuse(std::string frame) {
  // The write's outcome is ignored: the connection is closed either way.
  co_await ws_.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  closeNow();
}

asio::awaitable<void> Session::Run(std::shared_ptr<Server> srv, std::shared_ptr<Session> self,
                                   std::unique_ptr<http::Takeover> takeover) {
  try {
    // An exception ends only this session: it is logged and the socket closed.
    co_await self->serve(*srv, *takeover);
  } catch (const std::exception& e) {
    LOG("[PANIC] ws-session recovered: {}", e.what());
    self->closeNow();
  }
}

asio::awaitable<void> Session::serve(Server& srv, http::Takeover& takeover) {
  // Messages are limited to kMaxMessageBytes and written whole as text frames.
  ws_.read_message_max(kMaxMessageBytes);
  ws_.auto_fragment(false);
  ws_.text(true);
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = srv.options_.handshakeTimeout;
  timeouts.idle_timeout = srv.options_.idleTimeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);

  // The upgrade answers the HTTP request the HTTP server has already read.
  auto [acceptErr] =
      co_await ws_.async_accept(takeover.request, asio::as_tuple(asio::use_awaitable));
  if (acceptErr) {
    LOG("WebSocket upgrade failed: {}", errorText(acceptErr));
    closeNow();
    co_return;
  }
  enableKeepAlive(ws_.next_layer());

  // A missing code gets an error frame and a close without touching the limiter.
  std::string code = takeover.parsed.Query("code");
  if (code.empty()) {
    auto frame = EncodeMessage(kTypeError, ErrorPayload{std::string(kErrMissingCode),
                                                        std::string(kErrMissingCodeMessage)});
    co_await refuse(frame.value());
    co_return;
  }

  std::string host = hostOf(takeover.parsed.remoteAddr);
  std::shared_ptr<Room> room;
  // A blocked address is not looked up at all; its room stays null and it gets the same "invalid
  // room" answer as a wrong code.
  if (!srv.guesses_.Blocked(host)) {
    room = srv.rm_->GetRoom(code);
    if (room) {
      srv.guesses_.Succeeded(host);
    } else {
      srv.guesses_.Failed(host);
    }
  }
  if (!room) {
    JoinedPayload failed;
    failed.Error = std::string(kErrInvalidRoom);
    co_await refuse(EncodeMessage(kTypeJoined, failed).value());
    co_return;
  }

  // Only a client that asked hears that it lost the slot: the others' bytes
  // stay as they are.
  web_ = takeover.parsed.Query("client") == kClientWeb;
  // SetPhoneWS hands back the slot's previous holder; only a LAN Session other than this one, and
  // only a web client, is told it was displaced, and it is not closed here.
  auto previous = std::dynamic_pointer_cast<Session>(room->SetPhoneWS(shared_from_this()));
  if (previous && previous.get() != this && previous->web_) sendMsg(*previous, kTypeDisplaced);
  // The joined answer carries the room's code and current state.
  JoinedPayload joined{true, room->Code(), room->GetState(), ""};
  sendMsg(*this, kTypeJoined, joined);
  LOG("Phone connected to room {}", room->Code());

  co_await readLoop(srv, room);
}

asio::awaitable<void> Session::readLoop(Server& srv, const std::shared_ptr<Room>& room) {
  beast::flat_buffer buffer;
  boost::system::error_code readErr;
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      readErr = ec;
      break;
    }
    std::string frame = beast::buffers_to_string(buffer.data());
    // The whole buffer is consumed so the next message starts empty.
    buffer.consume(buffer.size());
    try {
      // Each message is dispatched before the next is read, so one phone's messages run in order.
      co_await srv.dispatcher_->Dispatch(*this, frame);
    } catch (const std::exception& e) {
      LOG("[PANIC] phone-message recovered: {}", e.what());
    }
    // Backpressure: no further message is read while this phone's queue holds more than a quarter
    // of the bound.
    co_await waitForQueue();
  }

  // A close the desktop made itself is logged with its own reason instead of the read error.
  LOG("WebSocket read error: {}",
      dropped_.empty() ? readErrorText(readErr, ws_.reason()) : dropped_);
  // A phone that reconnected holds the slot by now: its older session's end
  // leaves it, the laser and the disconnect handler alone.
  if (room->ClearPhoneWS(shared_from_this())) {
    // The disconnect handler is looked up when the session ends, so one set while it ran is used;
    // an empty one is skipped.
    if (auto h = srv.dispatcher_->Handlers(Via::Lan).onDisconnect) {
      recoverPanic("phone-disconnect", h);
    }
  }
  LOG("Phone disconnected from room {}", room->Code());
  closeNow();
}

// The limiter uses the room manager's monotonic clock, so blocks and rooms keep the same time.
Server::Server(Runtime& rt, ServerOptions options)
    : rt_(rt),
      rm_(RoomManager::NewRoomManager(rt.io, options.rooms)),
      // Its code is on the banner, the page and the QR code for the whole run,
      // so it must keep admitting phones (a reconnect included) as long.
      room_(rm_->CreateRoom(/*lasting=*/true)),
      options_(options),
      guesses_(options.rooms.clock.Monotonic, options.guesses),
      dispatcher_(std::make_shared<Dispatcher>(room_, rt.blocking)) {}

std::shared_ptr<Server> NewServer(Runtime& rt, ServerOptions options) {
  return std::make_shared<Server>(rt, std::move(options));
}

std::string Server::RoomCode() const { return room_->Code(); }

bool Server::HasPhone() const { return room_->GetState().PhoneConnected; }

void Server::HandleWS(std::unique_ptr<http::Takeover> takeover) {
  // The session gets a socket of its own on a fresh strand, so that its reads,
  // writes and queue never run on two threads at once.
  auto strand = asio::make_strand(rt_.io);
  boost::system::error_code ec;
  tcp::socket& old = takeover->socket;
  // The protocol is read before release, since the released socket no longer has an endpoint.
  auto protocol = old.local_endpoint(ec).protocol();
  if (ec) {
    old.close(ec);
    return;
  }
  // release hands over the descriptor without closing it; on failure the old socket is closed
  // instead.
  auto fd = old.release(ec);
  if (ec) {
    old.close(ec);
    return;
  }
  tcp::socket socket(strand);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto session = std::make_shared<Session>(strand, std::move(socket), options_.maxQueuedBytes);
  // Detached: Run holds shared pointers to the server and the session, which keep both alive until
  // it ends.
  asio::co_spawn(strand, Session::Run(shared_from_this(), session, std::move(takeover)),
                 asio::detached);
}

void Server::SetSlideHandler(SlideHandler h) {
  dispatcher_->SetSlideHandler(Via::Lan, std::move(h));
}

void Server::SetLaserHandlers(LaserMoveHandler move, LaserActiveHandler active) {
  dispatcher_->SetLaserHandlers(Via::Lan, std::move(move), std::move(active));
}

void Server::SetPhoneDisconnectHandler(DisconnectHandler h) {
  // Only the disconnect slot is set; the first handler is passed empty.
  dispatcher_->SetPhoneHandlers(Via::Lan, nullptr, std::move(h));
}

void Server::BroadcastSlideUpdate(int64_t current, int64_t total, int64_t direction,
                                  const std::string& title, const std::string& notes, bool hasPPT) {
  // The position is stored first, so a phone joining later gets it in its joined answer even when
  // no phone holds the slot now.
  room_->UpdateState([&](SyncState& s) {
    s.CurrentSlide = current;
    s.TotalSlides = total;
    s.SlideDirection = direction;
    s.HasPPT = hasPPT;
  });
  if (auto conn = room_->GetPhoneWS()) {
    sendMsg(*conn, kTypeSlideUpdate,
            SlideUpdatePayload{current, total, direction, title, notes, hasPPT});
  }
}

}  // namespace polanvik::server
