#pragma once

// Keys pressed through the compositor's virtual keyboard
// (zwp_virtual_keyboard_v1, wlroots compositors such as sway) into the window
// that has the keyboard focus. One virtual keyboard serves the whole run, made
// on first use and kept: one made per press makes the focused window see the
// focus leave and come back. A compositor that went away is connected to
// again on the next use.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace polanvik::platform::wayland {

enum class Key { Left, Right };

// Connects and makes the keyboard unless that is done; the error says why
// keys cannot be pressed (no compositor, no virtual keyboard protocol).
Error ReadyKeyboard();

// Presses and releases `key` `times` times. Where the compositor lists its
// windows (wlr-foreign-toplevel-management), the first window whose app id
// (or its last dotted part) is one of `windowNames`, ignoring case, is
// brought to the front first; otherwise the keys go to the focused window.
Error PressKey(Key key, int64_t times, const std::vector<std::string>& windowNames = {});

}  // namespace polanvik::platform::wayland
