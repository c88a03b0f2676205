/*
 * A demo presenter with no application behind it: a fixed number of slides kept in memory, whose
 * titles, notes and SVG pictures are all made from the slide index. Navigation moves a
 * mutex-guarded current index that never leaves the deck, and NewNullPresenter hands one out as a
 * shared Presenter.
 */
#include <fmt/format.h>

#include <iterator>
#include <mutex>
#include <string_view>

#include "presenter/presenter.h"
#include "util/markup.h"

namespace polanvik::presenter {
namespace {

// Titles and notes number slides from 1 while indexes start at 0: index 0 is "Demo Slide 1".
std::string demoTitle(int64_t index) { return fmt::format("Demo Slide {}", index + 1); }
std::string demoNotes(int64_t index) {
  return fmt::format("Demo notes for slide {}. 这是第 {} 页的演示备注。", index + 1, index + 1);
}

// One accent colour per slide, so that slides tell apart at thumbnail size.
constexpr const char* kAccents[] = {"#2563eb", "#db2777", "#16a34a", "#ea580c", "#7c3aed",
                                    "#0891b2", "#ca8a04", "#dc2626", "#4f46e5", "#059669"};

// A 16:9 slide drawn as SVG: title, a few text lines as bars, the slide
// number. `width` sets the picture's pixel size; it scales as any SVG.
std::string demoSlideSVG(int64_t index, int64_t total, int width) {
  // Height is 9/16 of width rounded to nearest: width 1000 gives (9000 + 8) / 16 = 563.
  const int height = (width * 9 + 8) / 16;
  // The ten accents repeat: index 12 takes the third.
  const char* accent = kAccents[index % std::size(kAccents)];
  std::string bars;
  for (int i = 0; i < 3; ++i) {
    // Bars sit at y 470, 550 and 630; each is 180 narrower than the one above and all lose 60 per
    // step of index mod 3, so index 2 draws widths 980, 800 and 620.
    bars += fmt::format(R"(<rect x="160" y="{}" width="{}" height="28" rx="14" fill="#cbd5e1"/>)",
                        470 + i * 80, 1100 - i * 180 - static_cast<int>(index % 3) * 60);
  }
  // The viewBox stays 1600 by 900 whatever `width` is, so every coordinate above is in that fixed
  // space. The title is escaped before it goes into the markup.
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 1600 900">)"
      R"(<rect width="1600" height="900" fill="#ffffff"/>)"
      R"(<rect width="1600" height="120" fill="{a}"/>)"
      R"(<rect x="160" y="390" width="240" height="12" fill="{a}"/>)"
      R"(<text x="160" y="330" font-family="sans-serif" font-size="120" font-weight="bold" fill="#0f172a">{t}</text>)"
      R"({bars})"
      R"(<text x="1500" y="840" text-anchor="end" font-family="sans-serif" font-size="48" fill="#64748b">{n} / {c}</text>)"
      R"(</svg>)",
      fmt::arg("w", width), fmt::arg("h", height), fmt::arg("a", accent),
      fmt::arg("t", EscapeMarkup(demoTitle(index))), fmt::arg("bars", bars),
      fmt::arg("n", index + 1), fmt::arg("c", total));
}

class NullPresenter final : public Presenter {
 public:
  explicit NullPresenter(int64_t total) : totalSlides_(total) {}

  Error Close() override { return {}; }
  std::string GetAppName() override { return "NullPresenter (Demo)"; }

  Result<int64_t> GetCurrentSlide() override {
    std::lock_guard lock(mu_);
    return currentSlide_;
  }
  Result<int64_t> GetTotalSlides() override { return totalSlides_; }

  Result<std::string> GetNotes(int64_t index) override {
    if (index < 0 || index >= totalSlides_) return Error("slide index out of range");
    return demoNotes(index);
  }
  Result<std::string> GetSlideTitle(int64_t index) override {
    if (index < 0 || index >= totalSlides_) return Error("slide index out of range");
    return demoTitle(index);
  }

  Error GoToSlide(int64_t index) override {
    std::lock_guard lock(mu_);
    // An index outside the deck is ignored and still returns no error.
    if (index >= 0 && index < totalSlides_) currentSlide_ = index;
    return {};
  }
  Error NextSlide() override {
    std::lock_guard lock(mu_);
    // Next on the last slide and previous on the first are silent no-ops.
    if (currentSlide_ < totalSlides_ - 1) ++currentSlide_;
    return {};
  }
  Error PrevSlide() override {
    std::lock_guard lock(mu_);
    if (currentSlide_ > 0) --currentSlide_;
    return {};
  }

  PictureKind Pictures() override { return PictureKind::Deck; }
  std::string PictureSource() override { return "demo"; }
  // The picture is drawn fresh on each call; nothing is cached.
  Result<Picture> Render(int64_t index, int width) override {
    if (index < 0 || index >= totalSlides_) return Error("slide index out of range");
    return Picture{demoSlideSVG(index, totalSlides_, width), "image/svg+xml"};
  }

  // There is no audience screen: blanking is a state the phones see, nothing more.
  bool CanBlank() override { return true; }
  Error Blank(BlankMode) override { return {}; }

  Result<State> Start() override {
    // The lock keeps the index, title and notes of one consistent slide.
    std::lock_guard lock(mu_);
    return State{currentSlide_, totalSlides_, GetAppName(), demoTitle(currentSlide_),
                 demoNotes(currentSlide_)};
  }

 private:
  std::mutex mu_;
  int64_t currentSlide_ = 0;
  const int64_t totalSlides_;
};

}  // namespace

std::shared_ptr<Presenter> NewNullPresenter(int64_t totalSlides) {
  return std::make_shared<NullPresenter>(totalSlides);
}

}  // namespace polanvik::presenter
