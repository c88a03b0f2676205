#pragma once

// The local HTTP/1.1 server: a listener that only accepts, one session per
// connection that parses and routes by exact path. Beast stays out of this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace boost::asio {
class io_context;
}

namespace polanvik::http {

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // target without the query
  std::string rawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer

  // First value of a header (name compared ignoring case), empty when absent.
  std::string Header(const std::string& name) const;
  // First value of a query parameter, percent-decoded; empty when absent.
  std::string Query(const std::string& key) const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written in this order
  std::string body;

  static Response Make(unsigned status, std::string contentType, std::string body);
};

// Answers one request. `reply` may be called later and from any thread, exactly
// once; the connection waits for it (so slow work belongs on the blocking pool).
using Reply = std::function<void(Response)>;
using Handler = std::function<void(const Request&, Reply)>;

// A connection handed over whole (WebSocket upgrades): the socket, the parsed
// request and any bytes read past it. Defined in http/takeover.h, which only
// code that speaks Beast includes.
struct Takeover;
using TakeoverHandler = std::function<void(std::unique_ptr<Takeover>)>;

// Exact-path routes. Unrouted paths get "404 page not found"; paths with empty,
// "." or ".." segments are redirected to their clean form.
class Router {
 public:
  void Handle(const std::string& path, Handler handler);
  void HandleTakeover(const std::string& path, TakeoverHandler handler);
  // Every path that starts with `prefix` (which ends in "/") and has no exact
  // route; the handler reads the rest of the path itself.
  void HandlePrefix(const std::string& prefix, Handler handler);

  struct Route {
    Handler handler;
    TakeoverHandler takeover;
  };
  const Route* Find(const std::string& path) const;
  const std::vector<std::string>& Paths() const { return order_; }

 private:
  std::map<std::string, Route> routes_;
  std::map<std::string, Route> prefixes_;
  std::vector<std::string> order_;
};

// Lexically cleans a URL path ("/a//b/../c" -> "/a/c"), keeping a trailing slash.
std::string CleanPath(const std::string& path);

// What a connection makes of one request, without the socket (tests, fuzzing):
// the bytes parsed with the connection's limits...
Result<Request> ParseRequest(std::string_view bytes, const std::string& remoteAddr);
// ...and the answer it gets before any handler runs: a redirect to the clean
// path or "404 page not found"; none when `route`, then set, answers it.
std::optional<Response> Resolve(const Router& router, const Request& req,
                                const Router::Route*& route);

class Listener;

// Binds a TCP listener on every local address (IPv6 dual-stack where
// available, else IPv4) at `port`. The error carries the system's text.
Result<std::shared_ptr<Listener>> Listen(boost::asio::io_context& io, long port);

// The port the listener is bound to (the system's choice when asked for 0).
long BoundPort(const std::shared_ptr<Listener>& listener);

// What one client may hold. The port is open to the whole network, so a client
// that connects and sends nothing (or a byte a minute) must not keep a socket
// for ever, nor one address take every descriptor.
struct Limits {
  // Reading one request, header and body; also how long a kept-alive
  // connection may sit idle between requests.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
  // Writing one response to a client that does not read it.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // Connections at once per peer address, WebSocket sessions included;
  // one more is answered "429 Too Many Requests" and closed.
  size_t maxPerPeer = 64;
};

// Serves HTTP on the listener until Close. `onFatal` is called with the failure
// when accepting fails for a reason other than Close.
void Serve(const std::shared_ptr<Listener>& listener, std::shared_ptr<const Router> router,
           std::function<void(const Error&)> onFatal, Limits limits = {});

// Stops accepting; connections already open are left alone.
void Close(const std::shared_ptr<Listener>& listener);

}  // namespace polanvik::http
