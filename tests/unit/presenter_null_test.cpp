/*
 * Checks the demo presenter built by NewNullPresenter, which serves a fixed number of generated
 * slides: its starting snapshot, movement that stops at both ends, GoToSlide ignoring indexes
 * outside the deck, range-checked title and notes reads, and a position that stays valid and
 * matches Start's snapshot while several threads move it at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "presenter/presenter.h"

namespace {

using polanvik::presenter::NewNullPresenter;

std::string title(int n) { return "Demo Slide " + std::to_string(n); }
// Expected notes for the 1-based slide number n; the trailing non-ASCII sentence makes the
// comparison cover multi-byte UTF-8 text.
std::string notes(int n) {
  return "Demo notes for slide " + std::to_string(n) + ". 这是第 " + std::to_string(n) +
         " 页的演示备注。";
}

TEST(NullPresenter, StartsAtTheFirstOfTenSlides) {
  auto p = NewNullPresenter(10);
  auto st = p->Start();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->CurrentSlide, 0);
  EXPECT_EQ(st->TotalSlides, 10);
  EXPECT_EQ(st->AppName, "NullPresenter (Demo)");
  EXPECT_EQ(st->Title, title(1));
  EXPECT_EQ(st->Notes, notes(1));
  EXPECT_EQ(p->GetAppName(), "NullPresenter (Demo)");
  EXPECT_EQ(*p->GetTotalSlides(), 10);
  EXPECT_TRUE(p->Close().ok());
}

TEST(NullPresenter, MovesStopAtBothEnds) {
  auto p = NewNullPresenter(10);
  EXPECT_TRUE(p->PrevSlide().ok());
  EXPECT_EQ(*p->GetCurrentSlide(), 0);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(p->NextSlide().ok());
  EXPECT_EQ(*p->GetCurrentSlide(), 9);
  EXPECT_TRUE(p->NextSlide().ok());
  EXPECT_EQ(*p->GetCurrentSlide(), 9);
  EXPECT_TRUE(p->PrevSlide().ok());
  EXPECT_EQ(*p->GetCurrentSlide(), 8);
}

TEST(NullPresenter, GoToIgnoresIndexesOutOfRange) {
  struct Case {
    int64_t index;
    int64_t after;
  };
  // Each case runs after the one before it, so an ignored index shows as the earlier position: 10
  // and -1 leave slide 4, and INT64_MAX and INT64_MIN leave slide 0 after the {0, 0} case.
  const Case cases[] = {{4, 4}, {10, 4}, {-1, 4}, {9, 9}, {0, 0}, {INT64_MAX, 0}, {INT64_MIN, 0}};
  auto p = NewNullPresenter(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_TRUE(p->GoToSlide(c.index).ok());
    EXPECT_EQ(*p->GetCurrentSlide(), c.after);
  }
  EXPECT_TRUE(p->GoToSlide(4).ok());
  auto st = p->Start();
  EXPECT_EQ(st->CurrentSlide, 4);
  EXPECT_EQ(st->Title, title(5));
  EXPECT_EQ(st->Notes, notes(5));
}

TEST(NullPresenter, TitlesAndNotesAreOneBasedAndRangeChecked) {
  auto p = NewNullPresenter(10);
  EXPECT_EQ(*p->GetSlideTitle(0), title(1));
  EXPECT_EQ(*p->GetSlideTitle(9), title(10));
  EXPECT_EQ(*p->GetNotes(9), notes(10));
  // The int64 extremes check that no overflow gets past the range test; both reads must fail with
  // the same message.
  for (int64_t bad : {int64_t{-1}, int64_t{10}, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(bad);
    auto t = p->GetSlideTitle(bad);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "slide index out of range");
    auto n = p->GetNotes(bad);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "slide index out of range");
  }
}

TEST(NullPresenter, OverlappingCallsKeepThePositionInRange) {
  auto p = NewNullPresenter(10);
  std::vector<std::thread> threads;
  std::atomic<bool> outOfRange{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2) {
          p->NextSlide();
        } else {
          p->PrevSlide();
        }
        // i % 12 reaches 10 and 11, so the threads also send indexes past the last slide, and
        // those must be ignored.
        if (i % 100 == 0) p->GoToSlide(i % 12);
        auto cur = *p->GetCurrentSlide();
        auto st = *p->Start();
        // The title must match Start's own slide number, so a snapshot that mixes two positions is
        // caught.
        if (cur < 0 || cur > 9 || st.CurrentSlide < 0 || st.CurrentSlide > 9 ||
            st.Title != title(static_cast<int>(st.CurrentSlide) + 1))
          outOfRange = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(outOfRange);
  // All forward moves from a known place land at the end exactly.
  p->GoToSlide(0);
  // Three threads making three moves each from slide 0 must reach slide 9; a lost update would
  // leave the position short.
  threads.clear();
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) p->NextSlide();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*p->GetCurrentSlide(), 9);
}

// With no slides, moves still succeed and the position stays 0, but there is no title to read at
// index 0.
TEST(NullPresenter, EmptyDeckHasNoSlidesToRead) {
  auto p = NewNullPresenter(0);
  EXPECT_TRUE(p->NextSlide().ok());
  EXPECT_TRUE(p->GoToSlide(0).ok());
  EXPECT_EQ(*p->GetCurrentSlide(), 0);
  EXPECT_FALSE(p->GetSlideTitle(0).ok());
}

}  // namespace
