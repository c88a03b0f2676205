/*
 * Tests DetectSession against a table of invented environments, checking the session kind, overlay
 * backend, key backend and reason string it picks for each. DetectSession reads variables through
 * a callback rather than the real environment, so the cases never touch process state. A variable
 * missing from a case reads as an empty string, and the last case relies on that to show that an
 * empty WAYLAND_DISPLAY counts as unset.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/session.h"

namespace polanvik::platform {
namespace {

using Env = std::map<std::string, std::string>;

// One scenario: the variables set, the three expected choices, and `why`, the exact reason
// DetectSession must report, which names only the variables that decided the outcome.
struct Case {
  const char* name;
  Env env;
  SessionKind kind;
  OverlayBackend overlay;
  KeysBackend keys;
  const char* why;
};

// The cases expect a non-empty WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland to mean Wayland even
// when DISPLAY is also set. GNOME, matched case-insensitively as a whole colon-separated component
// (so "ubuntu:GNOME" counts but "GNOMEish" does not), keeps the X11 overlay and uses Portal keys.
// KDE uses Portal keys with the layer-shell overlay.
const Case kCases[] = {
    {"nothing set: X11 as before",
     {},
     SessionKind::X11,
     OverlayBackend::X11,
     KeysBackend::XTest,
     "no WAYLAND_DISPLAY nor DISPLAY"},
    {"plain X11",
     {{"DISPLAY", ":0"}},
     SessionKind::X11,
     OverlayBackend::X11,
     KeysBackend::XTest,
     "DISPLAY=:0"},
    {"X11 session that says so",
     {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
     SessionKind::X11,
     OverlayBackend::X11,
     KeysBackend::XTest,
     "XDG_SESSION_TYPE=x11"},
    {"XWayland beside a Wayland socket is no X11 session",
     {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}},
     SessionKind::Wayland,
     OverlayBackend::LayerShell,
     KeysBackend::VirtualKeyboard,
     "WAYLAND_DISPLAY=wayland-0"},
    {"sway",
     {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_CURRENT_DESKTOP", "sway"}},
     SessionKind::Wayland,
     OverlayBackend::LayerShell,
     KeysBackend::VirtualKeyboard,
     "WAYLAND_DISPLAY=wayland-1, XDG_CURRENT_DESKTOP=sway"},
    {"KDE Plasma",
     {{"WAYLAND_DISPLAY", "wayland-0"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", "KDE"},
      {"DISPLAY", ":1"}},
     SessionKind::Wayland,
     OverlayBackend::LayerShell,
     KeysBackend::Portal,
     "XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE"},
    {"Ubuntu's GNOME: the dot through XWayland",
     {{"WAYLAND_DISPLAY", "wayland-0"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
      {"DISPLAY", ":0"}},
     SessionKind::Wayland,
     OverlayBackend::X11,
     KeysBackend::Portal,
     "XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=ubuntu:GNOME"},
    {"GNOME named in lower case",
     {{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "gnome"}},
     SessionKind::Wayland,
     OverlayBackend::X11,
     KeysBackend::Portal,
     "WAYLAND_DISPLAY=w, XDG_CURRENT_DESKTOP=gnome"},
    {"a name that only contains GNOME is not GNOME",
     {{"WAYLAND_DISPLAY", "w"}, {"XDG_CURRENT_DESKTOP", "GNOMEish"}},
     SessionKind::Wayland,
     OverlayBackend::LayerShell,
     KeysBackend::VirtualKeyboard,
     "WAYLAND_DISPLAY=w, XDG_CURRENT_DESKTOP=GNOMEish"},
    {"session type wayland without a socket name",
     {{"XDG_SESSION_TYPE", "wayland"}},
     SessionKind::Wayland,
     OverlayBackend::LayerShell,
     KeysBackend::VirtualKeyboard,
     "XDG_SESSION_TYPE=wayland"},
    {"a tty session started sway",
     {{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "wayland-1"}},
     SessionKind::Wayland,
     OverlayBackend::LayerShell,
     KeysBackend::VirtualKeyboard,
     "WAYLAND_DISPLAY=wayland-1"},
    {"an empty WAYLAND_DISPLAY is no socket",
     {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":5"}},
     SessionKind::X11,
     OverlayBackend::X11,
     KeysBackend::XTest,
     "DISPLAY=:5"},
};

TEST(SessionDetection, ChoosesBackendsFromTheEnvironment) {
  for (const Case& c : kCases) {
    // All cases run inside one test, so the trace is what tells a failure's case apart.
    SCOPED_TRACE(c.name);
    // A missing name maps to an empty string, so DetectSession cannot tell unset from
    // set-but-empty.
    Session s = DetectSession([&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    // Comparing Name() text prints readable backend names on failure; wrapping one side in
    // std::string makes EXPECT_EQ compare contents rather than pointers.
    EXPECT_EQ(Name(s.kind), std::string(Name(c.kind)));
    EXPECT_EQ(Name(s.overlay), std::string(Name(c.overlay)));
    EXPECT_EQ(Name(s.keys), std::string(Name(c.keys)));
    EXPECT_EQ(s.why, c.why);
  }
}

}  // namespace
}  // namespace polanvik::platform
