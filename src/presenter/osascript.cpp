/*
 * Runs osascript and pgrep for the presenters and supplies the text helpers their scripts need.
 * fill puts values into a script template, appleScriptString quotes them, and
 * parseAppleScriptNumber with trimSpace reads numbers back from the output. runOSAScriptOutput
 * turns a launch failure, a timeout or an unsuccessful exit into an Error that carries the child's
 * stderr or its exit text.
 */
#include "presenter/osascript.h"

#include <charconv>

#include "platform/process.h"

namespace polanvik::presenter {

std::string trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  size_t begin = text.find_first_not_of(space);
  // Empty or all-blank text returns here, before end - begin would be computed from npos.
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(space);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string fill(std::string_view scriptTemplate, std::string_view token, std::string_view value) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = scriptTemplate.find(token, from)) != std::string_view::npos;
       from = at + token.size()) {
    out.append(scriptTemplate.substr(from, at - from));
    out.append(value);
  }
  out.append(scriptTemplate.substr(from));
  return out;
}

std::string appleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

namespace {

// Trailing line breaks of stderr would end a log line early.
std::string trimEnd(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\n\r\v\f");
  return std::string(end == std::string_view::npos ? "" : text.substr(0, end + 1));
}

}  // namespace

Result<std::string> runOSAScriptOutput(const std::string& script,
                                       std::chrono::milliseconds timeout) {
  auto run = platform::Run({.argv = {"osascript", "-e", script}, .timeout = timeout});
  if (!run) return Error::Wrap("osascript error", run.error());
  if (run->timedOut)
    return Error::Format("osascript timeout (AppleScript took >{}s)",
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  if (!run->success()) {
    std::string why = trimEnd(run->err);
    // A child that dies silently (a signal, an empty stderr) still says how it ended.
    if (why.empty()) why = platform::ExitText(*run);
    return Error::Format("osascript error: {}", why);
  }
  return std::move(run->out);
}

Error runOSAScript(const std::string& script) { return runOSAScriptOutput(script).error(); }

Result<int64_t> parseAppleScriptNumber(std::string_view text) {
  std::string trimmed = trimSpace(text);
  size_t begin = trimmed.find_first_of("0123456789");
  if (begin == std::string::npos) return Error::Format("no number found in output: {}", trimmed);
  size_t end = trimmed.find_first_not_of("0123456789", begin);
  if (end == std::string::npos) end = trimmed.size();
  std::string_view digits(trimmed.data() + begin, end - begin);
  int64_t value = 0;
  // digits holds at least one digit, so from_chars can only fail on overflow, e.g. twenty digits.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) return Error::Format("parse number \"{}\": value out of range", digits);
  return value;
}

bool isProcessRunning(const std::string& name) {
  auto run = platform::Run({.argv = {"pgrep", "-i", name}});
  // A pgrep that cannot be started counts as no process; exit code 1 means no match.
  return run && run->exitCode == 0;
}

}  // namespace polanvik::presenter
