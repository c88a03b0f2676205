// The local page and API.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "app/core.h"
#include "config/cloud.h"
#include "display/display.h"
#include "http/takeover.h"
#include "platform/session.h"
#include "polanvik/version.h"
#include "util/json.h"
#include "util/log.h"

namespace polanvik::app {

using namespace std::chrono_literals;

namespace {

const char* const kJSON = "application/json";

// Every JSON answer goes out with status 200, errors included, which the bodies report in their
// own fields.
http::Response jsonReply(std::string body) { return http::Response::Make(200, kJSON, std::move(body)); }

// The processes object of /api/debug with the display session and its
// backends added last.
std::string withSession(std::string processes) {
  const auto& s = platform::CurrentSession();
  json::Value session{{"type", platform::Name(s.kind)},
                      {"desktop", s.desktop},
                      {"laser", platform::Name(s.overlay)},
                      {"keys", platform::Name(s.keys)},
                      {"why", s.why}};
  auto text = json::Marshal(session);
  // When the session cannot be marshalled, or there is no processes text, the processes text is
  // returned unchanged.
  if (!text.ok() || processes.empty()) return processes;
  // Drops the object's closing brace so the session can be appended as its last member, e.g.
  // {"a":1} becomes {"a":1,"session":{...}}.
  processes.pop_back();
  return processes + ",\"session\":" + *text + "}";
}

// Plain-text error bodies get a trailing newline and nosniff, so browsers never treat them as
// another content type.
http::Response plainError(unsigned status, const std::string& text) {
  auto r = http::Response::Make(status, "text/plain; charset=utf-8", text + "\n");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// Literal text for the JSON that is built by hand with fmt below.
const char* boolText(bool b) { return b ? "true" : "false"; }

// ---- who may use the API ---------------------------------------------------

std::atomic<std::chrono::steady_clock::rep> ownAddressesLifetime{
    std::chrono::steady_clock::duration(2s).count()};

// This computer's own addresses, as text; read again at most every 2 s.
std::set<std::string> ownAddresses() {
  // Function-local statics hold the cache across calls; the mutex serialises both the refresh and
  // the copy that is returned.
  static std::mutex mu;
  static std::set<std::string> cached;
  static std::chrono::steady_clock::time_point readAt;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  // The lifetime is kept as steady_clock ticks in an atomic so SetOwnAddressesLifetime can change
  // it from any thread. An empty cache is read again on every call.
  if (cached.empty() || now - readAt > std::chrono::steady_clock::duration(ownAddressesLifetime.load())) {
    cached.clear();
    if (auto list = platform::InterfaceAddresses()) {
      for (const auto& a : *list) {
        // The buffer starts zeroed, so an interface address that is neither IPv4 nor IPv6 leaves
        // buf[0] at zero and is skipped.
        char buf[INET6_ADDRSTRLEN] = {};
        if (a.kind == platform::InterfaceAddress::Kind::IPv4)
          inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
        else if (a.kind == platform::InterfaceAddress::Kind::IPv6)
          inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
        if (buf[0]) cached.insert(buf);
      }
    }
    // The time is stamped even when the interface list could not be read, so a failed read is
    // cached like a successful one.
    readAt = now;
  }
  return cached;
}

// By address only: a host name such as "127.0.0.1.example.com" is not loopback.
bool isLoopback(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // For IPv6 only ::1 qualifies.
  return inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// "ip:port", "[v6]:port" or a v4-mapped v6 address -> plain address text.
std::string peerIP(const std::string& remote) {
  std::string ip = remote.substr(0, remote.rfind(':'));
  if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) ip = ip.substr(7);
  return ip;
}

bool isThisComputer(const std::string& ip) { return isLoopback(ip) || ownAddresses().count(ip) > 0; }

// A DNS-rebinding page reaches us under a foreign host name: accept only our own names.
bool hostAllowed(const std::string& host, long port) {
  // Splits Host into name and port text: "[::1]:8080" gives "::1" and ":8080", "localhost:8080"
  // gives "localhost" and ":8080". A bracket that is never closed is refused.
  std::string name = host;
  std::string portText;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string::npos) return false;
    portText = name.substr(close + 1);
    name = name.substr(1, close - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
    portText = name.substr(colon);
    name = name.substr(0, colon);
  }
  // Browsers leave the default port out of Host.
  if (portText != fmt::format(":{}", port) && !(port == 80 && portText.empty())) return false;
  // The name must be localhost or a literal address of this computer; any other host name is
  // refused.
  return name == "localhost" || isThisComputer(name);
}

// Browsers say where a request comes from; only the page itself may act.
bool sameOrigin(const http::Request& req) {
  std::string site = req.Header("Sec-Fetch-Site");
  // A missing header passes. When it is present, only requests from the page itself or typed in
  // directly ("none") pass, and cross-site ones are refused.
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  std::string origin = req.Header("Origin");
  return origin.empty() || origin == "http://" + req.Header("Host");
}

// The web remote answers phones on the LAN too; a foreign Host is still refused,
// so a rebinding page cannot read it under its own name.
http::Handler forPhones(Core& core, http::Handler handler) {
  // No peer-address check here, so LAN phones pass; only the Host header is checked.
  return [&core, handler = std::move(handler)](const http::Request& req, http::Reply reply) {
    if (!hostAllowed(req.Header("Host"), core.cfg.Port)) {
      reply(plainError(403, "403 forbidden"));
      return;
    }
    handler(req, std::move(reply));
  };
}

// Read needs a local peer and an allowed Host; Act also needs sameOrigin, which guards against
// requests sent from other sites.
enum class Access { Read, Act };

http::Handler guarded(Core& core, Access access, http::Handler handler) {
  return [&core, access, handler = std::move(handler)](const http::Request& req, http::Reply reply) {
    // The checks are tried in order, and the first failure gives the same bare 403 whichever check
    // failed.
    if (!isThisComputer(peerIP(req.remoteAddr)) || !hostAllowed(req.Header("Host"), core.cfg.Port) ||
        (access == Access::Act && !sameOrigin(req))) {
      reply(plainError(403, "403 forbidden"));
      return;
    }
    handler(req, std::move(reply));
  };
}

// Handlers that call presenters, probes or the network run on the blocking
// pool, never on an I/O thread.
http::Handler blocking(Core& core, std::function<http::Response(const http::Request&)> body) {
  return [&core, body = std::move(body)](const http::Request& req, http::Reply reply) {
    // The request is copied into the task and the reply moved there, so both outlive the I/O
    // handler that posted it.
    boost::asio::post(core.rt.blocking, [body, req, reply = std::move(reply)] {
      http::Response resp;
      // An exception derived from std::exception becomes a 500, so the reply is still sent.
      try {
        resp = body(req);
      } catch (const std::exception& e) {
        LOG("http: panic serving {}: {}", req.remoteAddr, e.what());
        resp = plainError(500, "internal error");
      }
      reply(std::move(resp));
    });
  };
}

// Runs on the calling I/O thread; it is meant for bodies that return at once.
http::Handler inlineReply(std::function<http::Response(const http::Request&)> body) {
  return [body = std::move(body)](const http::Request& req, http::Reply reply) { reply(body(req)); };
}

// ---- update helpers ----------------------------------------------------------

std::optional<update::CheckResult> storedUpdate(Core& core) {
  // A shared lock, so update readers do not block each other; the optional is returned as a copy.
  std::shared_lock lock(core.updateMu);
  return core.updateResult;
}

void startDownload(Core& core, update::CheckResult result) {
  // On success the installer has been started, and the process exits with code 0 after a
  // one-second pause. On failure the error is only logged and the client keeps running.
  core.Go("update-download", [result] {
    if (auto err = update::DownloadAndOpen(result.DownloadURL, result.DownloadSHA256)) {
      LOG("[update] 下载失败: {}", err);
      return;
    }
    LOG("[update] 安装器已启动，退出客户端");
    std::this_thread::sleep_for(1s);
    exitNow(0);
  });
}

// ---- routes ------------------------------------------------------------------

http::Response page(const http::Request&) {
  auto r = http::Response::Make(200, "text/html; charset=utf-8", display::Page());
  // The page is never cached, so each visit fetches it again from this process.
  r.headers.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  return r;
}

// Holds no secret and acts on nothing; kept out of caches and referrers all the same.
http::Response remotePage(const http::Request& req) {
  auto r = http::Response::Make(200, "text/html; charset=utf-8", std::string(display::RemoteHTML()));
  r.headers.emplace_back("Cache-Control", "no-store");
  // The content security policy is built from this request's Host header, which forPhones has
  // already checked.
  r.headers.emplace_back("Content-Security-Policy", display::RemotePolicy(req.Header("Host")));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

std::string remoteURL(Core& core) {
  // The same LAN IP, port and room code that the phones' QR code and link use.
  return display::GenerateRemoteURL(config::GetLanIP(), static_cast<int>(core.cfg.Port), core.roomCode);
}

// Fixed images, cached for a day (86400 s).
http::Response image(std::string_view bytes, const char* type) {
  auto r = http::Response::Make(200, type, std::string(bytes));
  r.headers.emplace_back("Cache-Control", "public, max-age=86400");
  return r;
}

// One "bytes=first-last", "first-" or "-suffix" range of a body of `size`
// bytes; nullopt when the header asks for something else (several ranges, a
// malformed one), which is answered with the whole body.
struct ByteRange {
  // first and last are inclusive byte offsets; satisfiable false leads to a 416 answer.
  size_t first = 0, last = 0;
  bool satisfiable = true;
};
// For a 1000-byte body: "bytes=0-99" gives 0–99, "bytes=900-" gives 900–999, "bytes=-100" gives
// 900–999, "bytes=-5000" gives 0–999, "bytes=500-2000" gives 500–999, and "bytes=1000-" is
// unsatisfiable. "bytes=5-3", "bytes=-0" and an empty header give nullopt.
std::optional<ByteRange> byteRange(std::string_view header, size_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return std::nullopt;
  std::string_view spec = header.substr(unit.size());
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
    return std::nullopt;
  // Accepts only a complete unsigned number; empty text, trailing characters and overflow all
  // fail.
  auto number = [](std::string_view text, size_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
  size_t a = 0, b = 0;
  if (from.empty()) {
    if (!number(to, b) || b == 0) return std::nullopt;
    // A suffix range of an empty body has nothing to return.
    if (size == 0) return ByteRange{0, 0, false};
    return ByteRange{size - std::min(b, size), size - 1};
  }
  if (!number(from, a) || (!to.empty() && (!number(to, b) || b < a))) return std::nullopt;
  if (a >= size) return ByteRange{0, 0, false};
  return ByteRange{a, to.empty() ? size - 1 : std::min(b, size - 1)};
}

// A media file. Safari plays video only from a server that answers ranges.
http::Response media(const http::Request& req, std::string_view bytes, const char* type) {
  auto range = byteRange(req.Header("Range"), bytes.size());
  http::Response r;
  if (!range) {
    r = http::Response::Make(200, type, std::string(bytes));
  } else if (!range->satisfiable) {
    r = http::Response::Make(416, "text/plain; charset=utf-8", "");
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", bytes.size()));
  } else {
    // Slice length is inclusive: 900–999 gives 100 bytes.
    r = http::Response::Make(
        206, type, std::string(bytes.substr(range->first, range->last - range->first + 1)));
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range->first, range->last, bytes.size()));
  }
  // These headers go on all three answers, so Safari learns that ranges are served even from a
  // plain 200.
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Cache-Control", "public, max-age=86400");
  return r;
}

http::Response serverInfo(Core& core) {
  // Name and slide count are asked for only from a real presentation. A failed count reads as 0,
  // and the demo shows a fixed placeholder name.
  auto [ppt, hasPPT] = core.slot->Current();
  std::string app = "未检测到";
  int64_t total = 0;
  if (hasPPT) {
    app = ppt->GetAppName();
    auto t = ppt->GetTotalSlides();
    total = t ? *t : 0;
  }
  // The JSON is formatted by hand; the values are inserted as they are.
  return jsonReply(fmt::format(
      "{{\"code\":\"{}\",\"wsUrl\":\"{}\",\"hasPPT\":{},\"pptApp\":\"{}\",\"totalSlides\":{},\"version\":\"{}\"}}",
      core.roomCode, config::Cloud().relayEndpoint, boolText(hasPPT), app, total, kVersion));
}

http::Response status(Core& core) {
  auto [ppt, hasPPT] = core.slot->Current();
  // Slide numbers come from the room's state, which PresenterSlot keeps in step with the slot,
  // rather than from the presenter.
  auto state = core.srv->GetRoom()->GetState();
  std::string app = hasPPT ? ppt->GetAppName() : "";
  bool cloudPhone;
  {
    std::lock_guard lock(core.cloudPhoneMu);
    cloudPhone = core.cloudPhoneConnected;
  }
  // A phone counts as connected if it is on the LAN room or on the cloud relay; cloudConnected is
  // the relay link itself.
  bool cloud = core.cloudClient->IsConnected();
  return jsonReply(fmt::format(
      "{{\"connected\":{},\"hasPPT\":{},\"totalSlides\":{},\"currentSlide\":{},\"pptApp\":\"{}\","
      "\"cloudConnected\":{}}}",
      boolText(state.PhoneConnected || cloudPhone), boolText(hasPPT), state.TotalSlides,
      state.CurrentSlide, app, boolText(cloud)));
}

http::Response detect(Core& core) {
  PresenterSlot::Mode mode{};
  // detectPresenter fills in the mode used for adoption below.
  auto p = detectPresenter(core, &mode);
  if (!p) return jsonReply("{\"found\":false}");
  // If Start fails, the presenter is not adopted and the answer reports 0 slides.
  auto st = p->Start();
  std::string app = p->GetAppName();
  int64_t slides = 0;
  if (st) {
    slides = st->TotalSlides;
    // The slide update is broadcast only when Adopt succeeded. If a presentation already held the
    // slot, Adopt returns false, yet the reply still says found.
    if (core.slot->Adopt(p, *st, mode))
      broadcastSlideUpdate(core, st->CurrentSlide, st->TotalSlides, 1, st->Title, st->Notes, true);
  }
  return jsonReply(fmt::format("{{\"found\":true,\"app\":\"{}\",\"slides\":{}}}", app, slides));
}

http::Response checkUpdate(Core& core, const http::Request& req) {
  // A forced check that succeeds is stored even when no update is available, unlike the startup
  // check. A failed one falls back to the stored result.
  if (req.Query("force") == "true") {
    auto checked = update::Check(kVersion);
    if (checked) {
      std::unique_lock lock(core.updateMu);
      core.updateResult = *checked;
      return jsonReply(update::EncodeCheckResult(*checked));
    }
    if (auto stored = storedUpdate(core)) return jsonReply(update::EncodeCheckResult(*stored));
    return jsonReply("{\"update_available\":false,\"error\":\"check failed\"}");
  }
  // Without force, only the stored result is returned; no network call is made.
  if (auto stored = storedUpdate(core)) return jsonReply(update::EncodeCheckResult(*stored));
  return jsonReply("{\"update_available\":false}");
}

// ---- stage pictures ------------------------------------------------------------

constexpr std::string_view kStageSlidePrefix = "/api/stage/slide/";

// Plain decimal digits only (no sign, no blank), at most nine of them.
bool decimal(std::string_view text, int64_t& out) {
  // Signs are refused, and at most nine digits (up to 999,999,999) keep the later cast of the
  // width to int in range.
  if (text.empty() || text.size() > 9 || text.front() == '-' || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

http::Response pictureReply(const stage::Answer& a) {
  // Any status other than 200, or a missing picture, is passed on as plain text with the stage's
  // own status and message.
  if (a.status != 200 || !a.picture) return plainError(a.status, a.message);
  auto r = http::Response::Make(200, a.picture->type, a.picture->bytes);
  // The URL names the deck, so a changed deck is a new URL.
  r.headers.emplace_back("Cache-Control", "private, max-age=3600");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// The token is checked before anything else is read, so a peer without one
// learns nothing of the deck. It is never logged.
void stageSlide(Core& core, const http::Request& req, http::Reply reply) {
  const std::string token = req.Query("token");
  // The token is checked before the path or the other query fields are parsed.
  if (!core.stage->TokenValid(token)) return reply(plainError(403, "403 forbidden"));
  int64_t index = 0, width = 0;
  // The slide index is the path after the prefix, e.g. "/api/stage/slide/12" gives 12. The width
  // must lie between kMinWidth and kMaxWidth.
  if (!decimal(std::string_view(req.path).substr(kStageSlidePrefix.size()), index) ||
      !decimal(req.Query("w"), width) || width < stage::kMinWidth || width > stage::kMaxWidth) {
    return reply(plainError(400, "bad slide number or width"));
  }
  // The answer comes later through the callback, which owns the reply from here on.
  core.stage->RequestSlide(token, req.Query("deck"), index, static_cast<int>(width),
                           [reply = std::move(reply)](stage::Answer a) { reply(pictureReply(a)); });
}

// Keyboard mode: the slide as it is on screen now; a picture of a moment, not kept.
void stageScreen(Core& core, const http::Request& req, http::Reply reply) {
  const std::string token = req.Query("token");
  if (!core.stage->TokenValid(token)) return reply(plainError(403, "403 forbidden"));
  int64_t width = 0;
  if (!decimal(req.Query("w"), width) || width < stage::kMinWidth || width > stage::kMaxWidth)
    return reply(plainError(400, "bad width"));
  core.stage->RequestScreen(token, static_cast<int>(width), [reply = std::move(reply)](stage::Answer a) {
    auto r = pictureReply(a);
    // Only a successful picture has its cache header replaced, since a screen capture is good for
    // this one moment only.
    if (r.status == 200)
      for (auto& [k, v] : r.headers)
        if (k == "Cache-Control") v = "no-store";
    reply(std::move(r));
  });
}

}  // namespace

void SetOwnAddressesLifetime(std::chrono::steady_clock::duration d) {
  // Stored as steady_clock ticks, which is what ownAddresses reads back.
  ownAddressesLifetime = d.count();
}

void registerRoutes(Core& core, http::Router& mux) {
  // read and act wrap handlers in guarded with the matching access level.
  auto read = [&core](http::Handler h) { return guarded(core, Access::Read, std::move(h)); };
  auto act = [&core](http::Handler h) { return guarded(core, Access::Act, std::move(h)); };

  // The page's cloud addresses are filled in once, now, not on the first visit.
  display::Page();
  mux.Handle("/", read(inlineReply(page)));
  mux.Handle("/api/qr-code.png", read(inlineReply([&core](const http::Request&) {
               auto png = display::GenerateQRCodePNG(core.roomCode);
               if (!png) return plainError(500, "QR generation failed");
               return http::Response::Make(200, "image/png", std::move(*png));
             })));
  mux.Handle("/assets/logo.png",
             read(inlineReply([](const http::Request&) { return image(display::LogoPNG(), "image/png"); })));
  mux.Handle("/assets/mini-logo.jpg", read(inlineReply([](const http::Request&) {
               return image(display::MiniLogoJPG(), "image/jpeg");
             })));
  mux.Handle("/api/qr-url", read(inlineReply([&core](const http::Request&) {
               std::string url = display::GenerateQRURL(config::GetLanIP(), static_cast<int>(core.cfg.Port),
                                                        core.roomCode);
               return jsonReply(fmt::format("{{\"url\":\"{}\"}}", url));
             })));
  // The remote page and its video use forPhones, which checks only Host, so phones on the LAN can
  // load them.
  mux.Handle("/remote", forPhones(core, inlineReply(remotePage)));
  mux.Handle(std::string(display::kAwakeVideoPath),
             forPhones(core, inlineReply([](const http::Request& req) {
                         return media(req, display::AwakeVideo(), "video/mp4");
                       })));
  mux.Handle("/api/remote-url", read(inlineReply([&core](const http::Request&) {
               return jsonReply(fmt::format("{{\"url\":\"{}\"}}", remoteURL(core)));
             })));
  mux.Handle("/api/remote-qr.png", read(inlineReply([&core](const http::Request&) {
               auto png = display::GenerateQRCodePNG(remoteURL(core));
               if (!png) return plainError(500, "QR generation failed");
               return http::Response::Make(200, "image/png", std::move(*png));
             })));
  // Blocking, because the presenter's name and slide count may wait on the presentation
  // application.
  mux.Handle("/api/server-info",
             read(blocking(core, [&core](const http::Request&) { return serverInfo(core); })));
  mux.Handle("/api/debug", read(blocking(core, [](const http::Request&) {
               return jsonReply(withSession(presenter::DebugProcesses()));
             })));
  // Act, so only the page itself can start a detection; it blocks for as long as detection takes.
  mux.Handle("/api/detect", act(blocking(core, [&core](const http::Request&) { return detect(core); })));
  // Only the name of the presenter is read here, which never waits on a script.
  mux.Handle("/api/status", read(inlineReply([&core](const http::Request&) { return status(core); })));
  // Prefix match, because the slide index is part of the path.
  mux.HandlePrefix(std::string(kStageSlidePrefix),
                   forPhones(core, [&core](const http::Request& req, http::Reply reply) {
                     stageSlide(core, req, std::move(reply));
                   }));
  mux.Handle("/api/stage/screen",
             forPhones(core, [&core](const http::Request& req, http::Reply reply) {
               stageScreen(core, req, std::move(reply));
             }));
  // The handler keeps its own shared_ptr to the server. /ws goes through neither guarded nor
  // forPhones.
  auto srv = core.srv;
  mux.HandleTakeover("/ws", [srv](std::unique_ptr<http::Takeover> t) { srv->HandleWS(std::move(t)); });
  mux.Handle("/api/quit", act(inlineReply([&core](const http::Request&) {
               // The exit is scheduled 500 ms ahead, so this handler still returns its reply
               // first.
               core.After(500ms, "quit", [] { exitNow(0); });
               return jsonReply("{\"ok\":true}");
             })));
  mux.Handle("/api/check-update", read(blocking(core, [&core](const http::Request& req) {
               return checkUpdate(core, req);
             })));
  mux.Handle("/api/update-download", act(inlineReply([&core](const http::Request&) {
               auto stored = storedUpdate(core);
               // A download starts only from a stored result that reports an update; the work runs
               // in the background and the reply comes back at once.
               if (!stored || !stored->UpdateAvailable)
                 return jsonReply("{\"error\":\"no update available\"}");
               startDownload(core, *stored);
               return jsonReply("{\"status\":\"downloading\"}");
             })));
}

void startUpdateCheck(Core& core) {
  // Runs 3 s after start. Only a result that reports an update is stored; a failure is logged and
  // not retried here.
  core.After(3s, "update-check", [&core] {
    auto checked = update::Check(kVersion);
    if (!checked) {
      LOG("[update] 检查失败: {}", checked.error());
      return;
    }
    if (!checked->UpdateAvailable) return;
    {
      std::unique_lock lock(core.updateMu);
      core.updateResult = *checked;
    }
    LOG("[update] 新版本可用: {} (当前: {})", checked->LatestVersion, checked->CurrentVersion);
  });
}

}  // namespace polanvik::app
