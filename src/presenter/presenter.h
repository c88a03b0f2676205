#pragma once

// Control of a presentation application behind one interface. Slide positions
// crossing it are 0-based. Implementations tolerate overlapping calls from
// several threads.
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.h"

namespace polanvik::presenter {

struct State {
  int64_t CurrentSlide = 0;
  int64_t TotalSlides = 0;
  std::string AppName;
  std::string Title;
  std::string Notes;
};

class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual Error Close() = 0;
  virtual std::string GetAppName() = 0;
  virtual Result<int64_t> GetCurrentSlide() = 0;
  virtual Result<std::string> GetNotes(int64_t index) = 0;
  virtual Result<std::string> GetSlideTitle(int64_t index) = 0;
  virtual Result<int64_t> GetTotalSlides() = 0;
  virtual Error GoToSlide(int64_t index) = 0;
  virtual Error NextSlide() = 0;
  virtual Error PrevSlide() = 0;
  virtual Result<State> Start() = 0;
};

// The in-memory demo presentation used until a real one is found.
std::shared_ptr<Presenter> NewNullPresenter(int64_t totalSlides);

}  // namespace polanvik::presenter
