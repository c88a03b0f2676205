#pragma once

// Which display server the desktop runs, and from that which backends draw
// the laser dot and press keys. Decided once from the environment at start.
#include <functional>
#include <string>

namespace polanvik::platform {

enum class SessionKind { X11, Wayland };
enum class OverlayBackend { X11, LayerShell };
enum class KeysBackend { XTest, VirtualKeyboard, Portal };

struct Session {
  SessionKind kind = SessionKind::X11;
  std::string desktop;  // XDG_CURRENT_DESKTOP as given ("" when unset)
  OverlayBackend overlay = OverlayBackend::X11;
  KeysBackend keys = KeysBackend::XTest;
  std::string why;  // the variables the choice rests on, e.g. "WAYLAND_DISPLAY=wayland-1"
};

// `env` returns a variable's value, "" when it is unset.
Session DetectSession(const std::function<std::string(const char*)>& env);

// The process environment's session, decided on the first call.
const Session& CurrentSession();

// Short names, as /api/debug lists them: "x11" or "wayland"; "x11" or
// "layer-shell"; "xtest", "virtual-keyboard" or "portal".
const char* Name(SessionKind kind);
const char* Name(OverlayBackend overlay);
const char* Name(KeysBackend keys);

}  // namespace polanvik::platform
