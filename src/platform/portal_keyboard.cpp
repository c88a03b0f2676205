/*
 * Obtains keyboard control through the desktop portal's RemoteDesktop interface on the D-Bus
 * session bus. One process-wide Keyboard goes from Idle to Asking on the first ReadyKeyboard,
 * which starts a detached thread running ask. That thread opens a PortalSession (CreateSession,
 * SelectDevices and Start, each waiting for its Response signal) and leaves the Keyboard Ready or
 * Unavailable. A restore token, read from and written to a file under the config directory, lets a
 * later start skip the dialog. PressKey then sends press and release pairs through the ready
 * session, holding the Keyboard's mutex.
 */
#include "platform/portal_keyboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "util/log.h"

namespace polanvik::platform::portal {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;  // the device type bit
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr int32_t kKeysymLeft = 0xff51, kKeysymRight = 0xff53;
constexpr size_t kMaxToken = 4096;

// Uses the D-Bus error's message and name when the error is set, and otherwise the errno text of
// the negative return.
std::string busError(const char* what, int r, const sd_bus_error* err) {
  if (err && sd_bus_error_is_set(err))
    return fmt::format("{}: {} ({})", what, err->message ? err->message : "", err->name);
  return fmt::format("{}: {}", what, std::strerror(-r));
}

// ---- the restore token file ----

std::optional<std::string> readToken(const std::string& path) {
  // O_NOFOLLOW makes a symlink at the path fail the open, so no token is read through it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // The buffer is one byte larger than the limit, so an oversized file shows up as n == 4097 and
  // is rejected.
  std::string text(kMaxToken + 1, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) > kMaxToken) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Any remaining byte that is a control, a space or DEL rejects the whole token.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  if (text.empty()) return std::nullopt;
  return text;
}

// Creates parents first, each 0700; EEXIST is tolerated when another creator got there in between.
Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Format("{} is not a directory", dir);
  }
  auto slash = dir.rfind('/');
  // slash > 0 stops the recursion at the root: for "/a" the slash is at 0.
  if (slash != std::string::npos && slash > 0)
    if (auto e = makeDirs(dir.substr(0, slash))) return e;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::Format("cannot create {}: {}", dir, std::strerror(errno));
  return {};
}

// The token is a secret that lets us in without asking: written to a file
// that is 0600 from its creation (mkstemp, whatever the umask), then renamed
// over the old one.
Error writeToken(const std::string& path, const std::string& token) {
  auto slash = path.rfind('/');
  if (auto e = makeDirs(path.substr(0, slash))) return e;
  std::string tmp = path + ".XXXXXX";
  // mkstemp fills in the X's in place and creates the file in the same directory, so the rename
  // below stays within one filesystem.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0)
    return Error::Format("cannot create a file beside {}: {}", path, std::strerror(errno));
  std::string text = token + "\n";
  // fsync before the rename, so the new contents are on disk before they replace the old file.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  // When the write succeeded, the failure was the rename, so its errno is reported.
  if (ok) err = errno;
  ::unlink(tmp.c_str());
  return Error::Format("cannot write {}: {}", path, std::strerror(err));
}

// ---- one portal session ----

struct Response {
  // Defaults to a failure code, so a reply whose results cannot be read is never taken as success
  // (0).
  uint32_t code = 2;
  std::string sessionHandle;
  std::string restoreToken;
  uint32_t devices = 0;
};

// Reads the entries of a portal reply's a{sv} that we use.
int readResults(sd_bus_message* m, Response& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    char type = 0;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    std::string k = key;
    std::string c = contents ? contents : "";
    const char* s = nullptr;
    // The session handle is accepted as a string or an object path; the restore token only as a
    // string.
    if ((k == "session_handle" && (c == "s" || c == "o")) || (k == "restore_token" && c == "s")) {
      r = sd_bus_message_read(m, "v", c.c_str(), &s);
      if (r < 0) return r;
      (k == "session_handle" ? out.sessionHandle : out.restoreToken) = s ? s : "";
    } else if (k == "devices" && c == "u") {
      if ((r = sd_bus_message_read(m, "v", "u", &out.devices)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  // The loop ends when entering the next entry returns 0 (no more) or negative (error).
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

class PortalSession {
 public:
  // Removing the slots drops the signal matches before the bus is flushed and closed.
  ~PortalSession() {
    sd_bus_slot_unref(responses_);
    sd_bus_slot_unref(closedSlot_);
    sd_bus_flush_close_unref(bus_);
  }

  // Connects, asks for a keyboard and waits for the user's answer. `token` is
  // the stored restore token; the one the portal gives back is in token().
  Error Open(const std::optional<std::string>& token) {
    int r = sd_bus_open_user(&bus_);
    if (r < 0) return Error::Format("no D-Bus session bus: {}", std::strerror(-r));
    const char* unique = nullptr;
    if ((r = sd_bus_get_unique_name(bus_, &unique)) < 0)
      return Error::Format("no D-Bus session bus: {}", std::strerror(-r));
    // Kept to predict the request object paths that request() waits on.
    unique_ = unique;

    // Reading a property starts the portal where it is installed but not running.
    uint32_t version = 0;
    if (auto e = property("version", version))
      return Error::Wrap("no desktop portal with remote desktop on the session bus", e);
    uint32_t types = 0;
    if (auto e = property("AvailableDeviceTypes", types))
      return Error::Wrap("no desktop portal with remote desktop on the session bus", e);
    if (!(types & kKeyboard)) return Error("the desktop portal offers no keyboard");
    if (auto e = portalOwner()) return e;

    // Answers count only from the portal itself: anyone on the bus can send a signal.
    r = sd_bus_match_signal(bus_, &responses_, owner_.c_str(), nullptr,
                            "org.freedesktop.portal.Request", "Response", onResponse, this);
    if (r < 0) return Error::Format("cannot listen to the portal: {}", std::strerror(-r));

    Response created;
    if (auto e = request("CreateSession", {}, {}, created)) return e;
    if (created.code != 0 || created.sessionHandle.empty())
      return Error("the desktop portal made no remote desktop session");
    // The session handle addresses every later call, and the Closed match.
    session_ = created.sessionHandle;
    r = sd_bus_match_signal(bus_, &closedSlot_, owner_.c_str(), session_.c_str(),
                            "org.freedesktop.portal.Session", "Closed", onClosed, this);
    if (r < 0) return Error::Format("cannot listen to the portal: {}", std::strerror(-r));

    // Persistence came with version 2 of the interface.
    std::optional<std::string> restore = version >= 2 ? token : std::nullopt;
    Response selected;
    // Persistence is asked for only when the interface is at least version 2.
    if (auto e = request("SelectDevices", version >= 2, restore, selected)) return e;
    if (selected.code != 0) return refusal(selected.code);

    Response started;
    if (auto e = request("Start", {}, {}, started)) return e;
    if (started.code != 0) return refusal(started.code);
    // The user may grant the session yet leave the keyboard out, so the granted device bits are
    // checked.
    if (!(started.devices & kKeyboard)) return Error("the user did not allow the keyboard");
    // May be empty when the portal gives no token; ask() handles that case.
    token_ = started.restoreToken;
    return {};
  }

  Error Press(int32_t keysym, int64_t times) {
    drain();
    // Draining first lets an already queued Closed signal be seen before any key is sent.
    if (closed_) return Error("the desktop closed the remote desktop session");
    for (int64_t i = 0; i < times; ++i)
      for (uint32_t state : {1u, 0u}) {
        sd_bus_error err = SD_BUS_ERROR_NULL;
        int r =
            sd_bus_call_method(bus_, kPortal, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeysym",
                               &err, nullptr, "oa{sv}iu", session_.c_str(), 0, keysym, state);
        if (r < 0) {
          auto msg = busError("the desktop portal refused the key", r, &err);
          sd_bus_error_free(&err);
          return Error(msg);
        }
      }
    return {};
  }

  bool Closed() {
    drain();
    return closed_;
  }
  const std::string& token() const { return token_; }
  bool refused() const { return refused_; }

 private:
  Error property(const char* name, uint32_t& out) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(bus_, kPortal, kPortalPath, kRemoteDesktop, name, &err, 'u',
                                        &out);
    if (r >= 0) return {};
    auto msg = busError(name, r, &err);
    sd_bus_error_free(&err);
    return Error(msg);
  }

  Error portalOwner() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", &err, &reply, "s", kPortal);
    const char* owner = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
    if (r >= 0 && owner) owner_ = owner;
    sd_bus_message_unref(reply);
    auto msg = r < 0 ? busError("the desktop portal has no owner", r, &err) : std::string();
    sd_bus_error_free(&err);
    return r < 0 ? Error(msg) : Error();
  }

  Error refusal(uint32_t code) {
    refused_ = true;
    // Response code 1 is the user cancelling; any other non-zero code is reported as the portal
    // ending the request.
    return Error(code == 1 ? "the user refused" : "the desktop portal ended the request");
  }

  // One portal request: the call, then the Response signal on its request
  // object. Its path is known before the call (our name and token), so an
  // answer that comes before the call's reply is not missed.
  Error request(const char* method, std::optional<bool> persist,
                const std::optional<std::string>& restore, Response& out) {
    std::string token = fmt::format("polanvik{}", std::random_device{}());
    // The portal derives the request path from the caller's unique name without its ':' and with
    // dots as underscores: ":1.42" becomes "1_42", giving .../request/1_42/<token>.
    std::string sender = unique_.substr(1);
    for (char& c : sender)
      if (c == '.') c = '_';
    std::string expected = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kPortal, kPortalPath, kRemoteDesktop, method);
    // Every method but CreateSession takes the session handle first; Start also takes a
    // parent-window string, left empty.
    if (r >= 0 && std::strcmp(method, "CreateSession") != 0)
      r = sd_bus_message_append(m, "o", session_.c_str());
    if (r >= 0 && std::strcmp(method, "Start") == 0) r = sd_bus_message_append(m, "s", "");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
    // CreateSession reuses the same token for the session handle.
    if (r >= 0 && std::strcmp(method, "CreateSession") == 0)
      r = sd_bus_message_append(m, "{sv}", "session_handle_token", "s", token.c_str());
    if (r >= 0 && std::strcmp(method, "SelectDevices") == 0)
      r = sd_bus_message_append(m, "{sv}", "types", "u", kKeyboard);
    if (r >= 0 && persist.value_or(false))
      r = sd_bus_message_append(m, "{sv}", "persist_mode", "u", kPersistUntilRevoked);
    if (r >= 0 && restore)
      r = sd_bus_message_append(m, "{sv}", "restore_token", "s", restore->c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r < 0) {
      sd_bus_message_unref(m);
      return Error::Format("{}: {}", method, std::strerror(-r));
    }

    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_, m, 0, &err, &reply);
    sd_bus_message_unref(m);
    const char* handle = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &handle);
    // The path from the reply is preferred; the predicted path stands in when none was read.
    std::string path = handle ? handle : expected;
    sd_bus_message_unref(reply);
    if (r < 0) {
      auto msg = busError(method, r, &err);
      sd_bus_error_free(&err);
      return Error(msg);
    }

    // Start waits for the user's answer, however long the dialog stays open;
    // the other requests are answered by the portal itself.
    bool forUser = std::strcmp(method, "Start") == 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The answer may be filed under either path, so both are checked.
    while (!answers_.contains(path) && !answers_.contains(expected)) {
      r = sd_bus_process(bus_, nullptr);
      if (r < 0) return Error::Format("the session bus went away: {}", std::strerror(-r));
      // A positive result means a message was handled and more may be queued, so processing
      // continues before any wait.
      if (r > 0) continue;
      auto left = deadline - std::chrono::steady_clock::now();
      // The 30-second budget covers the whole request; Start has none, because it waits on the
      // user.
      if (!forUser && left <= std::chrono::seconds(0))
        return Error::Format("the desktop portal did not answer {}", method);
      uint64_t wait = forUser ? UINT64_MAX
                              : std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      // EINTR is not a failure; the loop simply waits again.
      if ((r = sd_bus_wait(bus_, wait)) < 0 && r != -EINTR)
        return Error::Format("the session bus went away: {}", std::strerror(-r));
    }
    auto it = answers_.find(path);
    if (it == answers_.end()) it = answers_.find(expected);
    out = it->second;
    // Cleared after each request, so a leftover answer cannot satisfy a later wait; requests run
    // one after another.
    answers_.clear();
    return {};
  }

  static int onResponse(sd_bus_message* m, void* self, sd_bus_error*) {
    Response resp;
    // A signal that cannot be parsed is recorded as code 2, a failure, under its object path.
    if (sd_bus_message_read(m, "u", &resp.code) < 0 || readResults(m, resp) < 0) resp.code = 2;
    static_cast<PortalSession*>(self)->answers_[sd_bus_message_get_path(m)] = resp;
    return 0;
  }

  static int onClosed(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<PortalSession*>(self)->closed_ = true;
    return 0;
  }

  void drain() {
    // Dispatches every queued message without blocking; this is what runs onClosed.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
  }

  sd_bus* bus_ = nullptr;
  sd_bus_slot* responses_ = nullptr;
  sd_bus_slot* closedSlot_ = nullptr;
  std::string unique_, owner_, session_, token_;
  std::map<std::string, Response> answers_;
  bool closed_ = false;
  bool refused_ = false;
};

// ---- the run's one keyboard ----

enum class State { Idle, Asking, Ready, Unavailable };

struct Keyboard {
  std::mutex mu;
  State state = State::Idle;
  std::string why;  // when Unavailable
  std::unique_ptr<PortalSession> session;
};

Keyboard& keyboard() {
  static auto* k = new Keyboard;  // never destroyed: the asking thread may outlive main
  return *k;
}

void ask() {
  std::string path = TokenPath();
  // With no path there is no token, and the portal is asked without one.
  auto token = path.empty() ? std::nullopt : readToken(path);
  if (token)
    LOG("键盘模式: 正在用保存的授权连接桌面门户的远程桌面（授权失效时桌面会再次询问）");
  else
    LOG("键盘模式: 正在向桌面门户请求键盘控制，请在桌面弹出的「远程桌面」对话框中选择允许"
        "（允许后记住，下次启动不再询问）");
  auto session = std::make_unique<PortalSession>();
  Error e = session->Open(token);
  // The token file is touched only after success, and only when a path exists.
  if (!e && !path.empty()) {
    if (session->token().empty()) {
      ::unlink(path.c_str());  // used up: a restore token is good for one start only
      LOG("键盘模式: 桌面门户已允许键盘控制（门户未给出可保存的授权，下次启动会再次询问）");
    } else if (auto w = writeToken(path, session->token())) {
      LOG("键盘模式: 桌面门户已允许键盘控制（授权保存失败: {}，下次启动会再次询问）", w);
    } else {
      LOG("键盘模式: 桌面门户已允许键盘控制（授权已保存到 {}）", path);
    }
  }
  auto& k = keyboard();
  // The lock is taken only now, so the long Open runs without blocking ReadyKeyboard callers, who
  // meanwhile see Asking.
  std::lock_guard lock(k.mu);
  if (e) {
    k.state = State::Unavailable;
    k.why = e.message();
    if (session->refused())
      LOG("键盘模式不可用: 用户拒绝了桌面门户的键盘控制请求（{}；重新启动 polanvik 可再次询问）",
          e);
    else
      LOG("键盘模式不可用: {}", e);
    return;
  }
  k.state = State::Ready;
  // The session is kept only on success; on failure it is destroyed when this function returns.
  k.session = std::move(session);
}

}  // namespace

std::string TokenPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  // XDG_CONFIG_HOME is used only when absolute, otherwise $HOME/.config: HOME=/home/u gives
  // /home/u/.config/polanvik/remote-desktop-token. With no absolute HOME, the empty result turns
  // token storage off.
  if (config && config[0] == '/') {
    dir = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return "";
    dir = std::string(home) + "/.config";
  }
  return dir + "/polanvik/remote-desktop-token";
}

Error ReadyKeyboard() {
  auto& k = keyboard();
  std::lock_guard lock(k.mu);
  switch (k.state) {
    case State::Idle:
      // Only the first caller starts the ask; until it finishes, every caller gets the same
      // waiting error.
      k.state = State::Asking;
      std::thread(ask).detach();
      return Error("waiting for the desktop portal's answer");
    case State::Asking:
      return Error("waiting for the desktop portal's answer");
    case State::Unavailable:
      return Error(k.why);
    case State::Ready:
      break;
  }
  // Checked on each call while Ready, so a session the desktop has closed moves to Unavailable and
  // is logged once.
  if (k.session->Closed()) {
    k.state = State::Unavailable;
    k.why = "the desktop closed the remote desktop session";
    LOG("键盘模式不可用: 桌面结束了远程桌面会话（重新启动 polanvik 可再次询问）");
    return Error(k.why);
  }
  return {};
}

Error PressKey(Key key, int64_t times) {
  if (auto e = ReadyKeyboard()) return e;
  auto& k = keyboard();
  std::lock_guard lock(k.mu);  // one run at a time: two runs would interleave their keys
  if (!k.session) return Error(k.why);
  // Key::Right maps to the right keysym; every other key maps to the left one.
  return k.session->Press(key == Key::Right ? kKeysymRight : kKeysymLeft, times);
}

}  // namespace polanvik::platform::portal
