#pragma once

// Keys pressed through the desktop portal's remote desktop interface
// (org.freedesktop.portal.RemoteDesktop on the session bus), the way GNOME and
// KDE let an application press keys on Wayland. The portal asks the user once;
// with persistence granted it returns a restore token, kept in our config
// folder (mode 0600), with which the next run is let in without a dialog.
// One portal session serves the whole run.
#include <cstdint>
#include <string>

#include "util/error.h"

namespace polanvik::platform::portal {

enum class Key { Left, Right };

// Never waits for the user. The first call starts asking the portal in the
// background and fails with "waiting for …"; once the user has answered it
// succeeds, or fails for good with the reason (logged once when it is known):
// no session bus, no portal, refused, the session closed by the desktop.
Error ReadyKeyboard();

// Presses and releases `key` `times` times into the focused window.
Error PressKey(Key key, int64_t times);

// Where the restore token is kept: $XDG_CONFIG_HOME/polanvik/, else
// ~/.config/polanvik/; "" when neither can be told.
std::string TokenPath();

}  // namespace polanvik::platform::portal
