#include "platform/wayland_keyboard.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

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

struct Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;

  ~Connection() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (manager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager));
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
  auto* c = static_cast<Connection*>(data);
  std::string_view i = iface;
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

Error PressKey(Key key, int64_t times) {
  std::lock_guard lock(gMu);
  if (Error err = readyLocked()) return err;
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
