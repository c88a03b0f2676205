#pragma once

// Which part of the X screen the dot covers: the monitor that shows the
// presentation window. Kept free of X11 so the choice can be tested alone.
#include <cstdint>
#include <optional>
#include <vector>

namespace polanvik::overlay_program {

// A rectangle in root-window pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect area;
  bool primary = false;
};

// The part `a` and `b` share; empty (no width or height) when they share none.
Rect Intersect(const Rect& a, const Rect& b);

inline bool Empty(const Rect& r) { return r.width <= 0 || r.height <= 0; }

// The monitor sharing the most pixels with `window`; on a tie the primary one,
// else the first of them. Monitors without pixels do not count. Without a window, or with one on no
// monitor: the primary monitor, else the first one, else the whole `screen`.
Rect ChooseArea(const std::vector<Monitor>& monitors, const std::optional<Rect>& window,
                const Rect& screen);

}  // namespace polanvik::overlay_program
