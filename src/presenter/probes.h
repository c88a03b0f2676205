#pragma once

// The ways this platform has of finding a running presentation; the
// application core races them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "presenter/presenter.h"

namespace polanvik::presenter {

struct Probe {
  std::string worker;     // the probe's task is named "detect-<worker>"
  std::string mode;       // in the log line "检测到演示文稿 (<mode>): <app>", e.g. "键盘模式"
  bool scripted = false;  // reads titles and notes: wins over a keyboard result that came first
  std::function<Result<std::shared_ptr<Presenter>>()> detect;
};

// This platform's probes, scripted ones first.
std::vector<Probe> PlatformProbes();

}  // namespace polanvik::presenter
