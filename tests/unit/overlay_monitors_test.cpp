// Which monitor the X11 overlay program's dot covers.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "monitors.h"

namespace polanvik::overlay_program {
namespace {

// Two monitors side by side, as `xrandr --setmonitor` defines them.
const Rect kScreen{0, 0, 3840, 1080};
// kLeft and kRight share the edge at x = 1920 and together cover kScreen exactly, so most cases
// below turn on which side of that edge a window falls.
const Rect kLeft{0, 0, 1920, 1080};
const Rect kRight{1920, 0, 1920, 1080};

// The table sets ChooseArea's order of preference. The monitor showing the most of the window
// wins, a tie goes to the primary and then to the earlier monitor, and with no window, or one on
// no monitor, the primary wins, else the first. Zero-area monitors are skipped, and with none left
// the whole screen comes back. In "most of the window on the right", 120 columns fall on kLeft
// (1800 to 1920) and 280 on kRight, so kRight wins although kLeft is primary.
TEST(OverlayMonitorsTest, ChoosesTheMonitorThatShowsTheWindow) {
  // These two monitors leave part of kScreen uncovered, and a window equal to projector shares no
  // column with laptop, whose right edge is x = 1366.
  const Rect laptop{0, 0, 1366, 768};
  const Rect projector{1366, 0, 1024, 768};
  // In each Monitor the flag after the rect marks the primary, and a nullopt window means none is
  // known.
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<Rect> window;
    Rect want;
  } cases[] = {
      {"window inside the right one", {{kLeft, true}, {kRight}}, Rect{2400, 100, 800, 600}, kRight},
      {"window inside the left one", {{kLeft}, {kRight, true}}, Rect{100, 100, 800, 600}, kLeft},
      {"most of the window on the right",
       {{kLeft, true}, {kRight}},
       Rect{1800, 0, 400, 300},
       kRight},
      {"most of the window on the left", {{kLeft}, {kRight, true}}, Rect{1700, 0, 400, 300}, kLeft},
      {"full screen on the projector", {{laptop, true}, {projector}}, projector, projector},
      {"tie: the primary one", {{kLeft}, {kRight, true}}, Rect{1820, 0, 200, 200}, kRight},
      {"tie without a primary: the first", {{kRight}, {kLeft}}, Rect{1820, 0, 200, 200}, kRight},
      {"mirrored monitors: the primary", {{kLeft}, {kLeft, true}}, Rect{0, 0, 10, 10}, kLeft},
      {"no window: the primary", {{kLeft}, {kRight, true}}, std::nullopt, kRight},
      {"no window, no primary: the first", {{kRight}, {kLeft}}, std::nullopt, kRight},
      {"window off every monitor: the primary",
       {{kLeft}, {kRight, true}},
       Rect{5000, 0, 100, 100},
       kRight},
      {"window touching an edge only", {{kLeft, true}, {kRight}}, Rect{3840, 0, 100, 100}, kLeft},
      {"window without size", {{kLeft, true}, {kRight}}, Rect{2400, 100, 0, 0}, kLeft},
      {"window partly above the screen",
       {{kLeft, true}, {kRight}},
       Rect{2000, -500, 400, 600},
       kRight},
      {"monitor without pixels skipped",
       {{Rect{1920, 0, 0, 0}, true}, {kLeft}},
       std::nullopt,
       kLeft},
      {"no monitors: the screen", {}, Rect{2400, 100, 800, 600}, kScreen},
      {"only empty monitors: the screen", {{Rect{0, 0, 0, 1080}, true}}, std::nullopt, kScreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rect got = ChooseArea(c.monitors, c.window, kScreen);
    // On failure the chosen rect is printed as x,y WxH beside the case name from SCOPED_TRACE.
    EXPECT_EQ(got, c.want) << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

// Intersect returns the overlap, or an empty Rect{} when two rects only touch or lie apart. In
// "near the int limits" both right edges are 2147483600 + 47 = 2147483000 + 647 = 2147483647,
// INT_MAX, so edges must be computed without overflowing.
TEST(OverlayMonitorsTest, IntersectsRectangles) {
  struct Case {
    const char* name;
    Rect a, b, want;
  } cases[] = {
      {"dot inside", {100, 100, 50, 50}, kLeft, {100, 100, 50, 50}},
      {"dot across the shared edge", {1895, 500, 50, 50}, kLeft, {1895, 500, 25, 50}},
      {"the same dot on the other side", {1895, 500, 50, 50}, kRight, {1920, 500, 25, 50}},
      {"dot across a corner", {-25, -10, 50, 50}, kLeft, {0, 0, 25, 40}},
      {"touching edges share nothing", {1920, 0, 50, 50}, kLeft, {}},
      {"apart", {5000, 0, 50, 50}, kRight, {}},
      {"near the int limits",
       {2147483600, 0, 47, 10},
       {2147483000, 0, 647, 10},
       {2147483600, 0, 47, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rect got = Intersect(c.a, c.b);
    EXPECT_EQ(got, c.want) << got.x << "," << got.y << " " << got.width << "x" << got.height;
    EXPECT_EQ(Empty(got), Empty(c.want));
  }
}

}  // namespace
}  // namespace polanvik::overlay_program
