#include "platform/session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace polanvik::platform {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
bool desktopIs(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto colon = list.find(':');
    if (equalsIgnoringCase(list.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

Session DetectSession(const std::function<std::string(const char*)>& env) {
  Session s;
  s.desktop = env("XDG_CURRENT_DESKTOP");
  std::string type = env("XDG_SESSION_TYPE");
  std::string wayland = env("WAYLAND_DISPLAY");
  // The session's own word counts first; then a Wayland socket. A DISPLAY
  // beside WAYLAND_DISPLAY is XWayland, which reaches X clients only.
  if (type == "wayland") {
    s.kind = SessionKind::Wayland;
    s.why = "XDG_SESSION_TYPE=wayland";
  } else if (type == "x11") {
    s.why = "XDG_SESSION_TYPE=x11";
  } else if (!wayland.empty()) {
    s.kind = SessionKind::Wayland;
    s.why = "WAYLAND_DISPLAY=" + wayland;
  } else {
    std::string display = env("DISPLAY");
    s.why = display.empty() ? "no WAYLAND_DISPLAY nor DISPLAY" : "DISPLAY=" + display;
  }
  if (s.kind == SessionKind::X11) return s;

  if (!s.desktop.empty()) s.why += ", XDG_CURRENT_DESKTOP=" + s.desktop;
  bool gnome = desktopIs(s.desktop, "GNOME"), kde = desktopIs(s.desktop, "KDE");
  // GNOME has no layer shell: there the dot stays an X window through XWayland.
  s.overlay = gnome ? OverlayBackend::X11 : OverlayBackend::LayerShell;
  // Neither GNOME nor KDE offers the virtual keyboard to applications; there
  // keys go through the desktop portal, which asks the user.
  s.keys = gnome || kde ? KeysBackend::Portal : KeysBackend::VirtualKeyboard;
  return s;
}

const Session& CurrentSession() {
  static const Session session = DetectSession([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  return session;
}

const char* Name(SessionKind kind) { return kind == SessionKind::Wayland ? "wayland" : "x11"; }

const char* Name(OverlayBackend overlay) {
  return overlay == OverlayBackend::LayerShell ? "layer-shell" : "x11";
}

const char* Name(KeysBackend keys) {
  switch (keys) {
    case KeysBackend::VirtualKeyboard:
      return "virtual-keyboard";
    case KeysBackend::Portal:
      return "portal";
    case KeysBackend::XTest:
      break;
  }
  return "xtest";
}

}  // namespace polanvik::platform
