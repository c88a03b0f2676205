// The child spoken to by JSON lines: what it wrote to stderr last, and how it
// ended, reported once when it ends by itself and never when it is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json_lines.h"

using namespace std::chrono_literals;
using polanvik::platform::JsonLinesChild;

namespace {

// Collects the end the channel reports, if any.
class Ends {
 public:
  // The handler captures this, so an Ends must outlive the child it is given to; each test
  // declares it before the child.
  std::function<void(const JsonLinesChild::Ended&)> handler() {
    return [this](const JsonLinesChild::Ended& e) {
      std::lock_guard lock(mu_);
      ++count_;
      last_ = e;
      cv_.notify_all();
    };
  }
  // Returns the last reported end, or nullopt when none came within the limit.
  std::optional<JsonLinesChild::Ended> wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return count_ > 0; });
    return last_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::optional<JsonLinesChild::Ended> last_;
};

struct EndCase {
  const char* name;
  const char* script;  // run by sh
  const char* how;
  std::string lastLine;
};

// The table shows how lastLine is chosen. Trailing blank or whitespace-only lines are skipped, and
// an unterminated line counts. A line longer than kMaxErrorLine keeps only its first kMaxErrorLine
// bytes. Tabs become spaces and the escape byte is dropped.
const EndCase kEndCases[] = {
    {"the last of several lines", "printf 'first\\nlast words\\n' >&2; exit 3", "exit status 3",
     "last words"},
    {"blank lines after it", "printf 'said\\n\\n  \\t \\n' >&2; exit 1", "exit status 1", "said"},
    {"an unfinished last line", "printf 'no newline' >&2; exit 2", "exit status 2", "no newline"},
    {"nothing on stderr", "exit 4", "exit status 4", ""},
    {"a signal", "echo dying >&2; kill -ABRT $$", "signal: aborted", "dying"},
    {"a line too long keeps its start",
     "head -c 1000 /dev/zero | tr '\\0' x >&2; printf 'y\\n' >&2; exit 1", "exit status 1",
     std::string(JsonLinesChild::kMaxErrorLine, 'x')},
    {"control characters and broken UTF-8 made printable",
     "printf 'a\\tb\\033[1mc \\344\\270\\255 \\377\\344\\270\\n' >&2; exit 1", "exit status 1",
     "a b [1mc \xe4\xb8\xad ???"},
};

TEST(JsonLinesChild, ReportsHowAChildEndedAndItsLastStderrLine) {
  for (const auto& c : kEndCases) {
    SCOPED_TRACE(c.name);
    Ends ends;
    JsonLinesChild child("child", nullptr, ends.handler());
    ASSERT_FALSE(child.Start({"sh", "-c", c.script}));
    auto end = ends.wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, c.how);
    EXPECT_EQ(end->lastErrorLine, c.lastLine);
    EXPECT_EQ(child.LastErrorLine(), c.lastLine);
    // Stopping a child that already ended by itself must not add a second report.
    child.Stop();
    EXPECT_EQ(ends.count(), 1);
  }
}

TEST(JsonLinesChild, AStoppedOrTimedOutChildIsNoEndToReport) {
  Ends ends;
  JsonLinesChild child("child", nullptr, ends.handler());
  // Says something, then never answers.
  ASSERT_FALSE(child.Start({"sh", "-c", "echo started >&2; exec sleep 600"}));
  // Call gives up at the 300 ms deadline with an error matching TimedOut, while the stderr line
  // already read stays available.
  auto call = child.Call({{"op", "x"}}, std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(call.error().Is(JsonLinesChild::TimedOut()));
  EXPECT_EQ(child.LastErrorLine(), "started");
  ASSERT_FALSE(child.Start({"sleep", "600"}));
  EXPECT_EQ(child.LastErrorLine(), "") << "a new child starts with nothing said";
  child.Stop();
  // Neither the timed-out child nor the stopped one produces an end report within 300 ms.
  EXPECT_FALSE(ends.wait(300ms));
}

}  // namespace
