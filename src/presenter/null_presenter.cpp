#include <fmt/format.h>

#include <mutex>

#include "presenter/presenter.h"

namespace polanvik::presenter {
namespace {

std::string demoTitle(int64_t index) { return fmt::format("Demo Slide {}", index + 1); }
std::string demoNotes(int64_t index) {
  return fmt::format("Demo notes for slide {}. 这是第 {} 页的演示备注。", index + 1, index + 1);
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
    if (index >= 0 && index < totalSlides_) currentSlide_ = index;
    return {};
  }
  Error NextSlide() override {
    std::lock_guard lock(mu_);
    if (currentSlide_ < totalSlides_ - 1) ++currentSlide_;
    return {};
  }
  Error PrevSlide() override {
    std::lock_guard lock(mu_);
    if (currentSlide_ > 0) --currentSlide_;
    return {};
  }

  Result<State> Start() override {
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
