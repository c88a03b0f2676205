/*
 * Pure rectangle geometry for choosing the dot's monitor, with no X11 calls. Intersect clips two
 * rectangles in 64-bit arithmetic. ChooseArea drops monitors without pixels, keeps the one
 * overlapping the window most, and falls back to the primary monitor, then the first monitor, then
 * the whole screen.
 */
#include "monitors.h"

#include <algorithm>
#include <iterator>

namespace polanvik::overlay_program {

Rect Intersect(const Rect& a, const Rect& b) {
  // In 64 bits: the far corners of rectangles near the int limits overflow it.
  int64_t left = std::max<int64_t>(a.x, b.x);
  int64_t top = std::max<int64_t>(a.y, b.y);
  int64_t right = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
  int64_t bottom = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
  // Edges that only touch (right equal to left) count as no overlap; the zero-sized default Rect
  // is what Empty reports as empty.
  if (right <= left || bottom <= top) return {};
  return {int(left), int(top), int(right - left), int(bottom - top)};
}

namespace {

int64_t overlapArea(const Rect& a, const Rect& b) {
  Rect r = Intersect(a, b);
  return int64_t(r.width) * r.height;
}

}  // namespace

Rect ChooseArea(const std::vector<Monitor>& monitors, const std::optional<Rect>& window,
                const Rect& screen) {
  // A monitor without pixels could never show the dot.
  std::vector<Monitor> usable;
  std::copy_if(monitors.begin(), monitors.end(), std::back_inserter(usable),
               [](const Monitor& m) { return !Empty(m.area); });
  const Monitor* best = nullptr;
  if (window) {
    int64_t bestArea = 0;
    for (const Monitor& m : usable) {
      int64_t area = overlapArea(m.area, *window);
      // A tie only counts with an area above zero, so bestArea was already raised and best points
      // at a monitor. Example: two overlaps of 100 pixels with the second monitor primary: the
      // second wins.
      if (area > bestArea || (area == bestArea && area > 0 && m.primary && !best->primary)) {
        best = &m;
        bestArea = area;
      }
    }
  }
  if (!best) {
    auto primary = std::find_if(usable.begin(), usable.end(), [](auto& m) { return m.primary; });
    if (primary != usable.end()) best = &*primary;
  }
  if (!best && !usable.empty()) best = &usable.front();
  return best ? best->area : screen;
}

}  // namespace polanvik::overlay_program
