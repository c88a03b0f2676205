#include "cloudrelay/client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <exception>
#include <optional>

#include "config/cloud.h"
#include "phone/room.h"
#include "platform/trust.h"
#include "util/log.h"

namespace polanvik::cloudrelay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = websocket::stream<ssl::stream<beast::tcp_stream>>;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The relay endpoint split for dialling.
struct Endpoint {
  std::string hostHeader;  // host[:port] as configured, for the Host header
  std::string host;        // without port and brackets: SNI and certificate check
  std::string port;
  std::string path;
};

Result<Endpoint> parseEndpoint(const std::string& url) {
  constexpr std::string_view scheme = "wss://";
  if (url.compare(0, scheme.size(), scheme) != 0) return Error("malformed ws or wss URL");
  std::string rest = url.substr(scheme.size());
  Endpoint ep;
  auto slash = rest.find('/');
  ep.hostHeader = rest.substr(0, slash);
  ep.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::string& hp = ep.hostHeader;
  ep.port = "443";
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return Error("malformed ws or wss URL");
    ep.host = hp.substr(1, close - 1);
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return Error("malformed ws or wss URL");
      ep.port = hp.substr(close + 2);
    }
  } else if (auto colon = hp.find(':');
             colon != std::string::npos && hp.find(':', colon + 1) == std::string::npos) {
    ep.host = hp.substr(0, colon);
    ep.port = hp.substr(colon + 1);
  } else {
    ep.host = hp;
  }
  if (ep.host.empty() || ep.port.empty()) return Error("malformed ws or wss URL");
  return ep;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Error errorOf(const boost::system::error_code& ec) { return Error(ec.message()); }

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// One relay connection. Everything on it runs on the client's strand; writes go
// through the queue, one frame after another.
struct Client::Conn {
  Conn(Strand& strand, ssl::context& tls) : ws(strand, tls) {}
  Stream ws;
  std::deque<std::string> queue;
  bool writing = false;
  bool closed = false;
  std::string certProblem;  // why the relay's certificate was refused

  // Cuts the connection without a close frame; pending operations fail.
  void close() {
    closed = true;
    beast::get_lowest_layer(ws).close();
  }
};

// The reconnect loop and what it owns. Its coroutines run on `strand`.
struct Client::Loop {
  Loop(Client& c, asio::io_context& io)
      : client(c), strand(asio::make_strand(io)), timer(strand), resolver(strand) {
    tls.set_verify_mode(ssl::verify_peer);
  }

  // The program's roots, the update check's too, read at the first dial
  // rather than at start-up: parsing a bundle costs tens of milliseconds that
  // the page should not wait for. Should they fail to load, every handshake
  // fails verification and says so.
  void loadRoots() {
    if (rootsLoaded) return;
    const platform::TrustRoots roots =
        client.options_.trust ? *client.options_.trust : platform::TrustedRoots();
    boost::system::error_code ignored;
    if (!roots.caFile.empty()) tls.load_verify_file(roots.caFile, ignored);
    if (!roots.caDir.empty()) tls.add_verify_path(roots.caDir, ignored);
    addAuthorities(roots.caPEM);
    if (roots.libraryDefaults) tls.set_default_verify_paths(ignored);
    rootsLoaded = true;
  }
  // One certificate at a time, so that one the library cannot read costs only itself.
  void addAuthorities(const std::string& pem) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
      size_t stop = pem.find(end, at);
      if (stop == std::string::npos) break;
      stop += end.size();
      boost::system::error_code ignored;
      tls.add_certificate_authority(asio::buffer(pem.data() + at, stop - at), ignored);
      at = stop;
    }
  }
  bool rootsLoaded = false;

  Client& client;
  Strand strand;
  ssl::context tls{ssl::context::tls_client};
  asio::steady_timer timer;
  tcp::resolver resolver;
  std::shared_ptr<Conn> dialling;  // the connection being opened, for Close

  asio::awaitable<void> reconnectLoop(std::shared_ptr<Client> self);
  asio::awaitable<Error> connectAndServe();
  asio::awaitable<Error> dial(Conn& conn, const Endpoint& ep, const std::string& target);
  asio::awaitable<boost::system::error_code> readMessage(Conn& conn, beast::flat_buffer& buffer);
  asio::awaitable<void> handleMessage(std::string frame);
  asio::awaitable<void> cleanup(const std::shared_ptr<Conn>& conn);
  void writeNext(std::shared_ptr<Conn> conn);
  void stop();
};

Client::Client(Runtime& rt, std::string code, Options options,
               std::shared_ptr<phone::Dispatcher> phones)
    : rt_(rt),
      code_(std::move(code)),
      options_(std::move(options)),
      loop_(std::make_unique<Loop>(*this, rt.io)),
      phones_(phones ? std::move(phones)
                     : std::make_shared<phone::Dispatcher>(nullptr, rt.blocking)) {}

Client::~Client() = default;

void Client::SetSlideHandler(SlideHandler onSlideCmd) {
  phones_->SetSlideHandler(phone::Via::Relay, std::move(onSlideCmd));
}

void Client::SetLaserHandlers(LaserMoveHandler move, LaserActiveHandler active) {
  phones_->SetLaserHandlers(phone::Via::Relay, std::move(move), std::move(active));
}

void Client::SetPhoneHandlers(PhoneHandler connect, PhoneHandler disconnect) {
  phones_->SetPhoneHandlers(phone::Via::Relay, std::move(connect), std::move(disconnect));
}

void Client::Connect() {
  if (started_.exchange(true)) return;
  asio::co_spawn(loop_->strand, loop_->reconnectLoop(shared_from_this()), [](std::exception_ptr e) {
    if (e) LOG("[CloudRelay] reconnectLoop panic: {}", exceptionText(e));
  });
}

void Client::Close() {
  if (stopped_.exchange(true)) return;
  asio::post(loop_->strand, [self = shared_from_this()] { self->loop_->stop(); });
  std::lock_guard lk(mu_);
  if (conn_) asio::post(loop_->strand, [conn = conn_] { conn->close(); });
}

bool Client::IsConnected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

void Client::SendState(const phone::SyncState& state) {
  phone::JoinedPayload p;
  p.Success = true;
  p.RoomCode = code_;
  p.State = state;
  send(phone::kTypeJoined, p);
}

void Client::SendSlideUpdate(int64_t currentSlide, int64_t totalSlides, int64_t direction,
                             const std::string& title, const std::string& notes, bool hasPPT) {
  send(phone::kTypeSlideUpdate,
       phone::SlideUpdatePayload{currentSlide, totalSlides, direction, title, notes, hasPPT});
}

void Client::sendText(Result<std::string> text) {
  std::lock_guard lk(mu_);
  if (!conn_ || !text) return;
  enqueueLocked(std::move(*text));
}

// Called with mu_ held, so frames reach the strand in the order they were sent.
void Client::enqueueLocked(std::string text) {
  asio::post(loop_->strand, [loop = loop_.get(), conn = conn_, text = std::move(text)]() mutable {
    if (conn->closed) return;
    conn->queue.push_back(std::move(text));
    if (!conn->writing) loop->writeNext(std::move(conn));
  });
}

void Client::Loop::writeNext(std::shared_ptr<Conn> conn) {
  conn->writing = true;
  auto& ws = conn->ws;
  ws.async_write(asio::buffer(conn->queue.front()),
                 [this, conn](boost::system::error_code ec, std::size_t) {
                   conn->queue.pop_front();
                   if (ec && !conn->closed) LOG("[CloudRelay] 发送失败: {}", ec.message());
                   if (conn->closed || conn->queue.empty()) {
                     conn->writing = false;
                     conn->queue.clear();
                     return;
                   }
                   writeNext(conn);
                 });
}

void Client::Loop::stop() {
  timer.cancel();
  resolver.cancel();
  if (dialling) dialling->close();
}

asio::awaitable<void> Client::Loop::reconnectLoop([[maybe_unused]] std::shared_ptr<Client> self) {
  for (;;) {
    if (client.stopped_) co_return;
    Error err = co_await connectAndServe();
    LOG("[CloudRelay] 连接断开: {}, 3秒后重连...", err);
    if (client.stopped_) co_return;
    timer.expires_after(client.options_.reconnectDelay);
    co_await timer.async_wait(kAwait);
  }
}

asio::awaitable<Error> Client::Loop::connectAndServe() {
  const std::string url = client.options_.endpoint + "?code=" + client.code_ + "&role=desktop";
  LOG("[CloudRelay] 正在连接云中继: {}", url);
  auto ep = parseEndpoint(client.options_.endpoint);
  if (!ep) co_return Error::Wrap("dial failed", ep.error());

  loadRoots();
  auto conn = std::make_shared<Conn>(strand, tls);
  dialling = conn;
  const std::string target = ep->path + "?code=" + client.code_ + "&role=desktop";
  Error err = co_await dial(*conn, *ep, target);
  dialling.reset();
  if (err) co_return Error::Wrap("dial failed", err);

  {
    std::lock_guard lk(client.mu_);
    client.conn_ = conn;
    client.connected_ = true;
    // Queued before the lock is released: "join" is the first frame on every connection.
    if (auto join = phone::EncodeMessage(phone::kTypeJoin, phone::JoinPayload{client.code_}))
      client.enqueueLocked(std::move(*join));
  }
  LOG("[CloudRelay] 已连接云中继, 投屏码={}", client.code_);
  if (client.stopped_) conn->close();  // Close came while the connection was being set up

  beast::flat_buffer buffer;
  boost::system::error_code readErr;
  for (;;) {
    boost::system::error_code ec = co_await readMessage(*conn, buffer);
    if (ec) {
      readErr = ec;
      break;
    }
    std::string frame = beast::buffers_to_string(buffer.data());
    buffer.clear();
    try {
      co_await handleMessage(std::move(frame));
    } catch (...) {
      LOG("[CloudRelay] handleMessage panic: {}", exceptionText(std::current_exception()));
    }
  }
  Error result = Error::Wrap("read error", errorOf(readErr));
  co_await cleanup(conn);
  co_return result;
}

// Phone messages are tiny: one above the local link's bound ends the
// connection. Checked here rather than by Beast, whose TLS teardown after
// the refusal would report its own error instead of this one.
asio::awaitable<boost::system::error_code> Client::Loop::readMessage(Conn& conn,
                                                                     beast::flat_buffer& buffer) {
  constexpr size_t kChunk = 16 * 1024;
  for (;;) {
    auto [ec, unused] = co_await conn.ws.async_read_some(buffer, kChunk, kAwait);
    if (ec) co_return ec;
    if (buffer.size() > phone::kMaxMessageBytes) co_return websocket::error::message_too_big;
    if (conn.ws.is_message_done()) co_return boost::system::error_code();
  }
}

asio::awaitable<Error> Client::Loop::dial(Conn& conn, const Endpoint& ep,
                                          const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + client.options_.handshakeTimeout;
  auto& tcpStream = beast::get_lowest_layer(conn.ws);

  // One deadline for the whole opening: the loop's timer cuts the name lookup
  // short, the stream's own timer the connect and both handshakes.
  tcpStream.expires_at(deadline);
  auto lookupTimedOut = std::make_shared<bool>(false);
  timer.expires_at(deadline);
  timer.async_wait([this, lookupTimedOut](boost::system::error_code ec) {
    if (ec) return;
    *lookupTimedOut = true;
    resolver.cancel();
  });
  auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, kAwait);
  timer.cancel();
  if (*lookupTimedOut) co_return errorOf(beast::error::timeout);
  if (rec) co_return errorOf(rec);
  if (conn.closed) co_return errorOf(asio::error::operation_aborted);

  auto [cec, unused] = co_await tcpStream.async_connect(results, kAwait);
  if (cec) co_return errorOf(cec);
  // Small frames (pong, slide updates) go out at once rather than waiting on an ACK.
  boost::system::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);

  auto& tlsStream = conn.ws.next_layer();
  // Host names go out as SNI; addresses are not allowed there.
  if (!isIPLiteral(ep.host) &&
      !SSL_set_tlsext_host_name(tlsStream.native_handle(), ep.host.c_str()))
    co_return Error("cannot set TLS server name");
  tlsStream.set_verify_callback(
      [&conn, host = ep.host, checkName = ssl::host_name_verification(ep.host)](
          bool preverified, ssl::verify_context& ctx) mutable {
        if (!preverified) {
          if (conn.certProblem.empty())
            conn.certProblem =
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.native_handle()));
          return false;
        }
        if (checkName(preverified, ctx)) return true;
        conn.certProblem = "certificate is not valid for " + host;
        return false;
      });
  auto [tec] = co_await tlsStream.async_handshake(ssl::stream_base::client, kAwait);
  if (tec && !conn.certProblem.empty())
    co_return Error::Wrap(tec.message(), Error(conn.certProblem));
  if (tec) co_return errorOf(tec);

  conn.ws.read_message_max(0);  // readMessage keeps the bound
  auto [wec] = co_await conn.ws.async_handshake(ep.hostHeader, target, kAwait);
  if (wec) co_return errorOf(wec);
  tcpStream.expires_never();
  // From here Beast's own timer keeps the link honest: idle pings, the cut when
  // nothing comes back, and a bound on the closing handshake.
  conn.ws.set_option(websocket::stream_base::timeout{client.options_.handshakeTimeout,
                                                     client.options_.idleTimeout, true});
  conn.ws.text(true);
  co_return Error();
}

asio::awaitable<void> Client::Loop::cleanup(const std::shared_ptr<Conn>& conn) {
  {
    std::lock_guard lk(client.mu_);
    client.connected_ = false;
    client.conn_.reset();
  }
  conn->close();
  std::function<void()> onPhoneDisconnect =
      client.phones_->Handlers(phone::Via::Relay).onDisconnect;
  // On the blocking pool: a slow handler holds back only this loop, never an I/O thread.
  if (onPhoneDisconnect) co_await client.phones_->RunBlocking(std::move(onPhoneDisconnect));
}

// Relay messages go through the same dispatcher as LAN ones; answers go out
// on the current relay connection.
asio::awaitable<void> Client::Loop::handleMessage(std::string frame) {
  struct RelayLink : phone::PhoneLink {
    explicit RelayLink(Client& c) : client(c) {}
    phone::Via Transport() const override { return phone::Via::Relay; }
    void Reply(std::string_view type) override { client.send(type); }
    void Reply(const phone::Message& m) override { client.sendText(phone::EncodeMessage(m)); }
    Client& client;
  } link(client);
  co_await client.phones_->Dispatch(link, frame);
}

std::shared_ptr<Client> NewClient(Runtime& rt, const std::string& roomCode) {
  return NewClient(rt, roomCode, Options{config::Cloud().relayEndpoint});
}

std::shared_ptr<Client> NewClient(Runtime& rt, const std::string& roomCode, Options options) {
  return std::make_shared<Client>(rt, roomCode, std::move(options));
}

std::shared_ptr<Client> NewClient(Runtime& rt, const std::string& roomCode,
                                  std::shared_ptr<phone::Dispatcher> phones) {
  return std::make_shared<Client>(rt, roomCode, Options{config::Cloud().relayEndpoint},
                                  std::move(phones));
}

}  // namespace polanvik::cloudrelay
