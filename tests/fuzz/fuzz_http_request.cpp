// Request bytes through the local server's path, without sockets: parsing with
// the connection's limits, the clean-path redirect, the router and the
// access check of the real route table. The first byte picks the peer.
// Properties: a redirect leads to a clean path that stays put; a peer that
// is not this computer, and a cross-site request to an acting route, are
// refused at once, so no handler behind the check ever runs. The routes open
// to phones on the LAN refuse any peer that names a host not on our port (a
// rebinding page); under our own names they serve it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/core.h"
#include "display/display.h"
#include "http/http.h"
#include "util/runtime.h"

using namespace polanvik;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// This computer's own peers would run real handlers (detection, quitting): only
// the routes' refusals are exercised with them.
constexpr std::string_view kPeers[] = {"203.0.113.9:40000", "[2001:db8::7]:40000",
                                       "[::ffff:203.0.113.9]:40000", "127.0.0.1:40000"};
constexpr size_t kForeignPeers = 3;

const std::set<std::string> kActing = {"/api/detect", "/api/quit", "/api/update-download"};

bool openToPhones(const std::string& path) {
  return path == "/remote" || path == display::kAwakeVideoPath || path.starts_with("/api/stage/");
}

// A Host that cannot be ours: not on the port the fixture listens on.
bool foreignHost(const http::Request& req) { return !req.Header("Host").ends_with(":8787"); }

struct Fixture {
  Runtime rt;
  app::Core core{rt};
  http::Router router;
  Fixture() {
    // Nothing queued behind a wrongly passed check may run.
    // Its threads gone before the first input: their last steps would count
    // as coverage of whichever input ran meanwhile.
    rt.blocking.stop();
    rt.blocking.join();
    core.cfg.Port = 8787;
    app::SetOwnAddressesLifetime(std::chrono::steady_clock::duration::max());
    app::registerRoutes(core, router);
  }
};

bool crossSite(const http::Request& req) {
  std::string site = req.Header("Sec-Fetch-Site");
  return site == "cross-site" || site == "same-site";
}

std::string pathOf(const std::string& location) { return location.substr(0, location.find('?')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fx = new Fixture;
  if (size == 0) return 0;
  size_t peer = data[0] % std::size(kPeers);
  auto req = http::ParseRequest(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                                std::string(kPeers[peer]));
  if (!req) return 0;
  (void)req->Query("code");

  const http::Router::Route* route = nullptr;
  auto early = http::Resolve(fx->router, *req, route);
  if (early) {
    check(route == nullptr);
    if (early->status == 301) {
      std::string location;
      for (const auto& [k, v] : early->headers)
        if (k == "Location") location = v;
      std::string clean = pathOf(location);
      check(!clean.empty() && clean[0] == '/' && http::CleanPath(clean) == clean);
    } else {
      check(early->status == 404);
    }
    return 0;
  }
  check(route != nullptr);
  if (!route->handler) return 0;  // "/ws" is open to the LAN by design
  bool mustRefuse = openToPhones(req->path)
                        ? foreignHost(*req)
                        : peer < kForeignPeers || (kActing.count(req->path) && crossSite(*req));
  if (!mustRefuse) return 0;
  std::optional<unsigned> status;
  route->handler(*req, [&status](http::Response r) { status = r.status; });
  check(status == 403u);
  return 0;
}
