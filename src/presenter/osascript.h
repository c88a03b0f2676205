#pragma once

// Running AppleScript through osascript and probing for running processes:
// the pieces both script-driven presenters share.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace polanvik::presenter {

// Deadline of one presenter script.
inline constexpr std::chrono::seconds kScriptTimeout{3};

// Runs one script (`osascript -e script`) and returns what it printed, unchanged.
Result<std::string> runOSAScriptOutput(const std::string& script,
                                       std::chrono::milliseconds timeout = kScriptTimeout);
// runOSAScriptOutput without the printed text.
Error runOSAScript(const std::string& script);

// The first run of decimal digits in `text`, as a number; signs and fractions
// are not part of it ("-2" reads 2, "3.0" reads 3).
Result<int64_t> parseAppleScriptNumber(std::string_view text);

// True when `pgrep -i name` finds a process (a case-insensitive name match).
bool isProcessRunning(const std::string& name);

// `scriptTemplate` with every `token` replaced by `value`.
std::string fill(std::string_view scriptTemplate, std::string_view token, std::string_view value);

// `text` as an AppleScript string literal, quotes included: a path or name
// from outside can end the literal only where we do.
std::string appleScriptString(std::string_view text);

// `text` without spaces, tabs and line breaks at either end.
std::string trimSpace(std::string_view text);

}  // namespace polanvik::presenter
