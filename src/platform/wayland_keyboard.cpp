#include "platform/wayland_keyboard.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace polanvik::platform::wayland {
namespace {

// Only the two keys pressed here, each its own keycode (evdev + 8); types and
// compatibility from the client's XKB data, as compositors' keymaps do.
constexpr std::string_view kKeymap =
    "xkb_keymap {\n"
    "xkb_keycodes \"polanvik\" { minimum = 8; maximum = 255; <LEFT> = 113; <RGHT> = 114; };\n"
    "xkb_types \"polanvik\" { include \"complete\" };\n"
    "xkb_compatibility \"polanvik\" { include \"complete\" };\n"
    "xkb_symbols \"polanvik\" { key <LEFT> { [ Left ] }; key <RGHT> { [ Right ] }; };\n"
    "};\n";

// A window as the compositor's toplevel list shows it.
struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string appId;
};

struct Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevels = nullptr;  // where the compositor offers it
  std::vector<std::unique_ptr<Toplevel>> windows;

  ~Connection() {
    for (auto& w : windows) zwlr_foreign_toplevel_handle_v1_destroy(w->handle);
    if (toplevels) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(toplevels));
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

const zwlr_foreign_toplevel_handle_v1_listener kWindow = {
    .title = [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},
    .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                 const char* id) { static_cast<Toplevel*>(data)->appId = id; },
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_array*) {},
    .done = [](void*, zwlr_foreign_toplevel_handle_v1*) {},
    .closed = [](void* data,
                 zwlr_foreign_toplevel_handle_v1*) { static_cast<Toplevel*>(data)->appId.clear(); },
    .parent = nullptr,  // bound at version 2: never sent
};

void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                zwlr_foreign_toplevel_handle_v1* handle) {
  auto* c = static_cast<Connection*>(data);
  auto w = std::make_unique<Toplevel>();
  w->handle = handle;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kWindow, w.get());
  c->windows.push_back(std::move(w));
}
void onFinished(void*, zwlr_foreign_toplevel_manager_v1*) {}
const zwlr_foreign_toplevel_manager_v1_listener kToplevels = {onToplevel, onFinished};

void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  std::string_view i = iface;
  if (i == zwlr_foreign_toplevel_manager_v1_interface.name && !c->toplevels) {
    c->toplevels = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        reg, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 2u)));
    zwlr_foreign_toplevel_manager_v1_add_listener(c->toplevels, &kToplevels, c);
    return;
  }
  if (i == wl_seat_interface.name && !c->seat)
    c->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
  else if (i == zwp_virtual_keyboard_manager_v1_interface.name)
    c->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {onGlobal, onGlobalRemove};

uint32_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

std::string displayName() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  return name && *name ? name : "wayland-0";
}

std::mutex gMu;  // one press sequence at a time on the one keyboard
std::unique_ptr<Connection> gConn;

Error sendKeymap(Connection& c) {
  int fd = memfd_create("polanvik-keymap", MFD_CLOEXEC);
  if (fd < 0) return Error::Format("memfd_create: {}", std::strerror(errno));
  // The keymap's size counts its closing NUL.
  std::string text(kKeymap);
  const char* p = text.c_str();
  std::size_t left = text.size() + 1;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Error::Format("write keymap: {}", std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  zwp_virtual_keyboard_v1_keymap(c.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<uint32_t>(text.size() + 1));
  close(fd);  // sent by then: libwayland duplicates it
  return {};
}

Error readyLocked() {
  if (gConn && wl_display_get_error(gConn->display) == 0) return {};
  gConn.reset();
  auto c = std::make_unique<Connection>();
  c->display = wl_display_connect(nullptr);
  if (!c->display)
    return Error::Format("cannot connect to the Wayland display \"{}\"", displayName());
  c->registry = wl_display_get_registry(c->display);
  wl_registry_add_listener(c->registry, &kRegistry, c.get());
  if (wl_display_roundtrip(c->display) < 0) return Error("the Wayland compositor has gone");
  if (!c->manager)
    return Error("the Wayland compositor has no virtual keyboard (zwp_virtual_keyboard_v1)");
  if (!c->seat) return Error("the Wayland compositor has no seat");
  c->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c->manager, c->seat);
  if (Error err = sendKeymap(*c)) return err;
  // A refusal (the manager's "unauthorized") ends the connection here.
  if (wl_display_roundtrip(c->display) < 0)
    return Error("the Wayland compositor refused a virtual keyboard");
  gConn = std::move(c);
  return {};
}

}  // namespace

Error ReadyKeyboard() {
  std::lock_guard lock(gMu);
  return readyLocked();
}

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "evince" names the window "evince" and "org.gnome.Evince" alike.
bool named(std::string_view appId, const std::vector<std::string>& names) {
  std::string_view last =
      appId.substr(appId.rfind('.') == std::string_view::npos ? 0 : appId.rfind('.') + 1);
  for (const auto& n : names)
    if (sameName(appId, n) || sameName(last, n)) return true;
  return false;
}

// Brings the first window of `names` to the front where the compositor lists
// windows; without such a list, or such a window, the focus stays where it is.
Error activateLocked(const std::vector<std::string>& names) {
  if (names.empty() || !gConn->toplevels) return {};
  // The window list as it is now.
  if (wl_display_roundtrip(gConn->display) < 0) return Error("the Wayland compositor has gone");
  std::erase_if(gConn->windows, [](const auto& w) {
    if (!w->appId.empty()) return false;
    zwlr_foreign_toplevel_handle_v1_destroy(w->handle);
    return true;
  });
  for (const auto& w : gConn->windows) {
    if (!named(w->appId, names)) continue;
    zwlr_foreign_toplevel_handle_v1_activate(w->handle, gConn->seat);
    break;
  }
  return {};
}

}  // namespace

Error PressKey(Key key, int64_t times, const std::vector<std::string>& windowNames) {
  std::lock_guard lock(gMu);
  if (Error err = readyLocked()) return err;
  if (Error err = activateLocked(windowNames)) {
    gConn.reset();
    return err;
  }
  uint32_t code = key == Key::Right ? KEY_RIGHT : KEY_LEFT;
  for (int64_t i = 0; i < times; ++i) {
    zwp_virtual_keyboard_v1_key(gConn->keyboard, nowMs(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(gConn->keyboard, nowMs(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
    // The connection's buffer is small: a long run goes out in parts, and the
    // call returns once the compositor has taken every key.
    if ((i + 1) % 64 == 0 || i + 1 == times) {
      if (wl_display_roundtrip(gConn->display) < 0) {
        gConn.reset();
        return Error("the Wayland compositor has gone");
      }
    }
  }
  return {};
}

}  // namespace polanvik::platform::wayland
