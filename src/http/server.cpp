/*
 * Serves HTTP over Boost.Beast coroutines. Listen opens the acceptor, and Serve spawns the accept
 * loop on the acceptor's executor. The loop charges each new socket to its peer address in one
 * shared Peers table, answering 429 at the limit, then spawns a session that holds the slot. A
 * session reads a request under a deadline, resolves it, and then either hands the whole
 * connection to a takeover route or awaits the handler's reply. It writes the response and repeats
 * while keep-alive holds. ParseRequest and Resolve run the same parsing and routing without a
 * socket.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "http/http.h"
#include "http/takeover.h"
#include "util/log.h"

namespace polanvik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// closed is set before the acceptor is closed, so the accept loop can tell Close apart from a real
// failure.
class Listener {
 public:
  explicit Listener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};
};

namespace {

// Live connections per peer address.
class Peers : public std::enable_shared_from_this<Peers> {
 public:
  explicit Peers(size_t max) : max_(max) {}

  // Held for as long as the connection lives; null when the peer is at its limit.
  std::shared_ptr<void> Acquire(const std::string& host) {
    std::lock_guard lock(mu_);
    // operator[] creates a zero entry. That entry is erased right away when the limit is zero, so
    // refusals leave nothing behind.
    size_t& n = counts_[host];
    if (n >= max_) {
      if (n == 0) counts_.erase(host);
      return nullptr;
    }
    ++n;
    // Each Slot owns a reference to Peers, so the table outlives the accept loop for as long as
    // any connection holds a slot.
    return std::make_shared<Slot>(shared_from_this(), host);
  }

 private:
  struct Slot {
    Slot(std::shared_ptr<Peers> p, std::string h) : peers(std::move(p)), host(std::move(h)) {}
    ~Slot() { peers->release(host); }
    std::shared_ptr<Peers> peers;
    std::string host;
  };
  void release(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(host);
    // An entry is erased when its count reaches zero, so the map does not keep every address ever
    // seen.
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

  const size_t max_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> counts_;
};

// The peer's address, an IPv4-mapped IPv6 one as plain IPv4, so that both
// forms of one client count together.
std::string peerHost(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// Answers a connection over its peer's limit at once, without a coroutine or
// a wait: the short reply fits in the socket buffer of a fresh connection.
void refuseBusy(tcp::socket& socket) {
  // Content-Length must equal the body's byte count: 38 characters of text plus the newline make
  // 39.
  static const std::string kBusy =
      "HTTP/1.1 429 Too Many Requests\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n"
      "Content-Length: 39\r\n\r\n"
      "too many connections from this address\n";
  boost::system::error_code ignored;
  // Non-blocking mode means write_some can never stall the accept loop. A short or failed write is
  // simply dropped.
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// System error texts the way the rest of the log writes errors: lower case first letter.
std::string errorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // The first letter is lowered only when the second is not a capital, so a message starting with
  // an acronym stays as it is: "Connection refused" becomes "connection refused".
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

Request toRequest(const bhttp::request<bhttp::string_body>& req, const std::string& remote) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  // An absolute-form target ("http://host/path") still routes by its path.
  if (r.path.rfind("http://", 0) == 0 || r.path.rfind("https://", 0) == 0) {
    size_t slash = r.path.find('/', r.path.find("//") + 2);
    r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
  }
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  r.remoteAddr = remote;
  return r;
}

Response notFound() {
  Response r = Response::Make(404, "text/plain; charset=utf-8", "404 page not found\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

Response redirect(const Request& req, const std::string& clean) {
  std::string location = clean + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  Response r;
  r.status = 301;
  r.headers.emplace_back("Location", location);
  // Only GET and HEAD get the small HTML body; other methods get the Location header alone.
  if (req.method == "GET" || req.method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

// A body over 1 MiB fails the read, and the session answers 400.
void limitParser(bhttp::request_parser<bhttp::string_body>& parser) { parser.body_limit(1 << 20); }

// Turns a callback-style handler into something a coroutine can await; the
// reply may come from any thread and resumes the session on its own executor.
template <typename Token>
auto asyncHandle(const Handler& handler, const Request& req, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [&handler, &req](auto completion) {
        using Completion = decltype(completion);
        // The completion may be move-only, but a std::function reply must be copyable, so it is
        // kept in a shared slot.
        auto slot = std::make_shared<std::optional<Completion>>(std::move(completion));
        auto done = std::make_shared<std::atomic<bool>>(false);
        handler(req, [slot, done](Response resp) {
          if (done->exchange(true)) return;  // a second reply is a handler bug; ignore it
          auto c = std::move(**slot);
          auto ex = asio::get_associated_executor(c);
          // Posting to the completion's own executor resumes the coroutine there, whatever thread
          // replied.
          asio::post(ex, [c = std::move(c), resp = std::move(resp)]() mutable {
            std::move(c)(std::move(resp));
          });
        });
      },
      token);
}

asio::awaitable<void> session(tcp::socket socket, std::string remote,
                              std::shared_ptr<const Router> router, Limits limits,
                              std::shared_ptr<void> peerSlot) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    limitParser(parser);
    // The same deadline covers the idle wait before the next keep-alive request.
    stream.expires_after(limits.readTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser,
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Closes, eofs, resets, cancellations and timeouts end the connection with no reply; any other
    // read error gets a 400.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout) {
      break;
    }
    // A handler may take seconds (detection); the deadline is for the client.
    stream.expires_never();
    if (ec) {
      // 11 is HTTP/1.1; the connection closes after this reply whether or not the write succeeds.
      bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
      bad.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      bad.set(bhttp::field::connection, "close");
      bad.body() = "400 Bad Request";
      bad.prepare_payload();
      stream.expires_after(limits.writeTimeout);
      co_await bhttp::async_write(stream, bad, asio::as_tuple(asio::use_awaitable));
      break;
    }
    auto req = parser.release();
    Request parsed = toRequest(req, remote);

    Response resp;
    const Router::Route* route = nullptr;
    if (auto early = Resolve(*router, parsed, route)) {
      resp = std::move(*early);
    } else if (route->takeover) {
      // The socket, any bytes read past the request and the peer slot all move to the takeover.
      // The peer count therefore stays held until the takeover lets go, and co_return skips the
      // shutdown below.
      auto t = std::unique_ptr<Takeover>(new Takeover{stream.release_socket(), std::move(req),
                                                      std::move(buffer), std::move(parsed),
                                                      std::move(peerSlot)});
      route->takeover(std::move(t));
      co_return;
    } else {
      try {
        // An exception thrown by the handler lands here, and the connection closes without a
        // reply.
        resp = co_await asyncHandle(route->handler, parsed, asio::use_awaitable);
      } catch (const std::exception& e) {
        LOG("http: panic serving {}: {}", remote, e.what());
        break;
      }
    }

    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status), req.version()};
    for (const auto& [k, v] : resp.headers) out.insert(k, v);
    // The connection stays open only if the request allows it; for example, HTTP/1.0 without
    // keep-alive closes after this write.
    out.keep_alive(req.keep_alive());
    if (req.method() == bhttp::verb::head) {
      // HEAD: the length of what GET would send, and no body.
      out.content_length(resp.body.size());
    } else {
      out.body() = std::move(resp.body);
      out.prepare_payload();
    }
    stream.expires_after(limits.writeTimeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !out.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // The socket closes when the stream is destroyed, and the peer slot is released at the same
  // time.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool transientAcceptError(const boost::system::error_code& ec) {
  // These errors mean accepting may work again later; any other error stops the loop through
  // onFatal.
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener,
                                 std::shared_ptr<const Router> router,
                                 std::function<void(const Error&)> onFatal, Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto peers = std::make_shared<Peers>(limits.maxPerPeer);
  asio::steady_timer backoff(executor);
  // After each failure the wait doubles: 5, 10, 20 ms and so on, up to 1 s. It starts again at 5
  // ms after the next successful accept.
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // This check comes before the error check. Close makes the pending accept fail, and that
    // failure must not reach onFatal.
    if (listener->closed) co_return;
    if (ec) {
      if (transientAcceptError(ec)) {
        // Out of descriptors and the like: wait and try again rather than stop serving.
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (onFatal) onFatal(Error("accept tcp: " + errorText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    boost::system::error_code rec;
    auto ep = socket.remote_endpoint(rec);
    // The peer left between accept and this call; dropping the socket closes it.
    if (rec) continue;  // gone already
    auto slot = peers->Acquire(peerHost(ep));
    if (!slot) {
      refuseBusy(socket);
      continue;
    }
    // remoteAddr keeps the address as accepted, while the peer limit counts by peerHost.
    std::string remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    asio::co_spawn(socket.get_executor(),
                   session(std::move(socket), std::move(remote), router, limits, std::move(slot)),
                   asio::detached);
  }
}

}  // namespace

Result<Request> ParseRequest(std::string_view bytes, const std::string& remoteAddr) {
  bhttp::request_parser<bhttp::string_body> parser;
  limitParser(parser);
  // Eager mode parses the body in the same put calls as the header.
  parser.eager(true);
  boost::system::error_code ec;
  // As a read on a connection drives it: whatever the parser leaves unused must
  // be handed back together with more bytes, never alone, so once it asks for
  // more (or takes nothing) the peer has closed: no more bytes will come.
  while (!bytes.empty() && !parser.is_done()) {
    size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done()) {
    // No input at all reads as end_of_stream; a message cut short gets put_eof, which finishes
    // only a message that may end at EOF.
    if (!parser.got_some()) {
      ec = bhttp::error::end_of_stream;
    } else {
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
    }
  }
  if (ec) return Error(errorText(ec));
  return toRequest(parser.get(), remoteAddr);
}

std::optional<Response> Resolve(const Router& router, const Request& req, const Router::Route*& route) {
  route = nullptr;
  std::string clean = CleanPath(req.path);
  // CONNECT targets are not paths and are never redirected. The redirect keeps the raw query.
  if (clean != req.path && req.method != "CONNECT") return redirect(req, clean);
  route = router.Find(req.path);
  if (!route) return notFound();
  return std::nullopt;
}

Result<std::shared_ptr<Listener>> Listen(asio::io_context& io, long port) {
  // Port 0 is accepted and lets the system pick one; BoundPort reports which.
  if (port < 0 || port > 65535) return Error::Format("listen tcp: address {}: invalid port", port);
  auto listener = std::make_shared<Listener>(io);
  auto& acc = listener->acceptor;
  boost::system::error_code ec;
  // Dual-stack IPv6 takes IPv4 too; fall back to plain IPv4 where IPv6 is off.
  acc.open(tcp::v6(), ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)), ec);
    // When IPv6 is not usable, the socket is closed and the IPv4 block below opens a new one.
    if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
      acc.close();
    } else if (ec) {
      return Error::Format("listen tcp :{}: bind: {}", port, errorText(ec));
    }
  }
  if (!acc.is_open()) {
    acc.open(tcp::v4(), ec);
    if (ec) return Error::Format("listen tcp :{}: socket: {}", port, errorText(ec));
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)), ec);
    if (ec) return Error::Format("listen tcp :{}: bind: {}", port, errorText(ec));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Format("listen tcp :{}: listen: {}", port, errorText(ec));
  return listener;
}

long BoundPort(const std::shared_ptr<Listener>& listener) {
  boost::system::error_code ec;
  auto ep = listener->acceptor.local_endpoint(ec);
  // Returns -1 when the acceptor has no local endpoint, for example after it has been closed.
  return ec ? -1 : ep.port();
}

void Serve(const std::shared_ptr<Listener>& listener, std::shared_ptr<const Router> router,
           std::function<void(const Error&)> onFatal, Limits limits) {
  asio::co_spawn(listener->acceptor.get_executor(),
                 acceptLoop(listener, std::move(router), std::move(onFatal), limits),
                 asio::detached);
}

void Close(const std::shared_ptr<Listener>& listener) {
  listener->closed = true;
  // The close runs on the acceptor's executor rather than the caller's thread. It fails the
  // pending accept, and the loop then sees closed and returns.
  asio::post(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
  });
}

}  // namespace polanvik::http
