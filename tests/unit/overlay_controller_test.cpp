// The overlay controller against real child processes: a recorder that keeps
// every byte it reads, shell scripts, and programs that fail.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "xvfb_server.h"
#include "overlay/laser.h"
#include "overlay/overlay.h"

namespace polanvik::overlay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until `done` holds; generous, because a loaded machine is slow.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/overlay-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    previousLogger_ = spdlog::default_logger();
    resetCapture();
  }
  void TearDown() override {
    spdlog::set_default_logger(previousLogger_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // An overlay whose program is the recorder; it records in a process of its
  // own that survives the kill of Close, so the bytes written right before the
  // kill arrive too. `ended_` is fulfilled once the controller has seen the
  // recorder end.
  std::shared_ptr<ProcessOverlay> startRecorder(const std::string& out) {
    platform::StartOptions cmd;
    cmd.argv = {OVERLAY_RECORDER, "--detach", out};
    auto overlay = start(std::move(cmd));
    EXPECT_TRUE(eventually([&] { return fs::exists(out + ".ready"); }));
    return overlay;
  }

  std::shared_ptr<ProcessOverlay> start(platform::StartOptions cmd) {
    auto overlay = NewProcessOverlay(std::move(cmd), [this] { ended_.set_value(); });
    EXPECT_TRUE(overlay.ok()) << overlay.error().message();
    return overlay.ok() ? *overlay : nullptr;
  }

  // A fresh log capture and end signal, for the next case of a table.
  void resetCapture() {
    sink_ = std::make_shared<LogLines>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("overlay-test", sink_));
    ended_ = {};
  }

  bool waitEnded() { return ended_.get_future().wait_for(20s) == std::future_status::ready; }

  std::vector<std::string> overlayLogs() {
    std::vector<std::string> out;
    for (auto& l : sink_->Lines())
      if (l.starts_with("[Overlay]")) out.push_back(l);
    return out;
  }

  fs::path dir_;
  std::shared_ptr<LogLines> sink_;
  std::shared_ptr<spdlog::logger> previousLogger_;
  std::promise<void> ended_;
};

TEST_F(OverlayTest, WritesTheLineProtocolByteForByte) {
  fs::path out = dir_ / "lines";
  auto overlay = startRecorder(out);
  ASSERT_TRUE(overlay);
  // Shows are never folded together, so each call below gives its own line.
  overlay->Show(0.5, 0.25);
  overlay->Move(1, 0);
  overlay->Hide();
  overlay->Show(0.123456, -0.00004);
  overlay->Show(-0.25, 1e-9);
  overlay->Show(0.00005, 1234.56789);
  // Far off screens, kept within the program's line limit; NaN reads as 0.
  overlay->Show(1e300, -std::numeric_limits<double>::infinity());
  overlay->Show(std::nan(""), -2e6);
  // Only names the program knows reach it; anything else is drawn red as
  // before, now sent as "red".
  const std::pair<std::string, const char*> colors[] = {
      {"green", "green"},
      {"blue", "blue"},
      {"bl\r\nue\n", "blue"},
      {"\r\n", "red"},
      {"", "red"},
      {"Green", "red"},
      {"yellow", "red"},
      {"green ", "red"},
      {"红色 red", "red"},
      {std::string(249, 'x') + "quit", "red"},
      {"green\nquit", "red"},
      {std::string(100000, 'g'), "red"},
  };
  std::string want =
      "show 0.5000 0.2500\n"
      "move 1.0000 0.0000\n"
      "hide\n"
      "show 0.1235 -0.0000\n"
      "show -0.2500 0.0000\n"
      "show 0.0001 1234.5679\n"
      "show 1000000.0000 -1000000.0000\n"
      "show 0.0000 -1000000.0000\n";
  for (const auto& [name, sent] : colors) {
    overlay->SetColor(name);
    want += fmt::format("color {}\n", sent);
  }
  // Window lines are never folded together either.
  overlay->SetWindow(0x1a00007);
  overlay->SetWindow(0);
  overlay->SetWindow(std::numeric_limits<uint64_t>::max());
  want += "window 27262983\nwindow 0\nwindow 18446744073709551615\n";
  overlay->Close();
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(readFile(out), want + "quit\n");
}

TEST_F(OverlayTest, CloseQuitsKillsAtOnceAndIsIdempotent) {
  fs::path out = dir_ / "lines";
  auto overlay = startRecorder(out);
  ASSERT_TRUE(overlay);
  overlay->Hide();
  overlay->Close();
  // The kill ends the recorder itself; its detached helper still gets "quit"
  // and the end of input, which shows the pipe was closed.
  ASSERT_TRUE(waitEnded());
  overlay->Close();
  overlay->Show(0.5, 0.5);
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  EXPECT_EQ(readFile(out), "hide\nquit\n");
  EXPECT_EQ(overlayLogs(), std::vector<std::string>{"[Overlay] 子进程退出: signal: killed"});
}

TEST_F(OverlayTest, ProgramThatEndsOnItsOwnClosesTheOverlay) {
  const std::string lost = "[Overlay] 覆盖层程序已停止: overlay exited: ";
  const std::string unavailable = "（激光笔功能将不可用）";
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> logs;
  } cases[] = {
      {"clean exit", "exit 0", {lost + "exit status 0" + unavailable}},
      {"failure", "exit 3",
       {"[Overlay] 子进程退出: exit status 3", lost + "exit status 3" + unavailable}},
      {"signal", "kill -TERM $$",
       {"[Overlay] 子进程退出: signal: terminated", lost + "signal: terminated" + unavailable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetCapture();
    platform::StartOptions cmd;
    cmd.argv = {"/bin/sh", "-c", c.script};
    auto overlay = start(std::move(cmd));
    ASSERT_TRUE(overlay);
    ASSERT_TRUE(waitEnded());
    // Closed now: nothing is written, nothing more logged.
    overlay->Show(0.5, 0.5);
    overlay->SetColor("blue");
    overlay->Hide();
    overlay->Close();
    EXPECT_EQ(overlayLogs(), c.logs);
  }
}

TEST_F(OverlayTest, FailedWriteIsLoggedOnceAndEndsTheOverlay) {
  fs::path ready = dir_ / "ready";
  platform::StartOptions cmd;
  // Alive, but its standard input is closed: every write hits a broken pipe.
  cmd.argv = {"/bin/sh", "-c", "exec 0<&-; : > \"$1\"; exec sleep 60", "sh", ready.string()};
  auto overlay = start(std::move(cmd));
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  overlay->Move(0.5, 0.5);
  ASSERT_TRUE(eventually([&] { return overlayLogs().size() == 2; }));
  for (int i = 0; i < 1000; ++i) {
    overlay->Hide();
    overlay->Move(0.5, 0.5);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(overlayLogs(),
            (std::vector<std::string>{
                "[Overlay] 发送命令失败: write to child: broken pipe",
                "[Overlay] 覆盖层程序已停止: write to child: broken pipe（激光笔功能将不可用）"}));
  overlay->Close();
  ASSERT_TRUE(waitEnded());
}

TEST_F(OverlayTest, ProgramKilledMidTalkIsReportedOnceAndCallersGoOn) {
  fs::path pidFile = dir_ / "pid";
  platform::StartOptions cmd;
  cmd.argv = {"/bin/sh", "-c", "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\" && exec cat >/dev/null",
              "sh", pidFile.string()};
  auto overlay = start(std::move(cmd));
  ASSERT_TRUE(overlay);
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
  pid_t pid = std::stoi(readFile(pidFile));
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    for (int i = 0; !stop; ++i) {
      overlay->Move(i % 100 / 100.0, 0.5);
      if (i % 50 == 0) overlay->SetColor("blue");
    }
  });
  std::this_thread::sleep_for(100ms);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitEnded());
  std::this_thread::sleep_for(200ms);
  stop = true;
  mover.join();
  overlay->Close();
  int exits = 0, lost = 0, failed = 0;
  for (const auto& l : overlayLogs()) {
    if (l == "[Overlay] 子进程退出: signal: killed") ++exits;
    else if (l.starts_with("[Overlay] 覆盖层程序已停止: ") && l.ends_with("（激光笔功能将不可用）")) ++lost;
    else if (l.starts_with("[Overlay] 发送命令失败: ")) ++failed;
    else ADD_FAILURE() << l;
  }
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(lost, 1);
  EXPECT_LE(failed, 1);
}

TEST_F(OverlayTest, CallersNeverWaitForAProgramThatStoppedReading) {
  platform::StartOptions cmd;
  cmd.argv = {"/bin/sh", "-c", "exec sleep 60"};  // never reads its input
  auto overlay = start(std::move(cmd));
  ASSERT_TRUE(overlay);
  // Far more than the pipe holds, of every kind of line.
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100000; ++i) {
      overlay->Move(0.5, i / 100000.0);
      if (i % 10 == 0) overlay->Show(0.5, 0.5);
      if (i % 10 == 5) overlay->Hide();
      if (i % 100 == 0) overlay->SetColor("green");
    }
  });
  bool done = sending.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(done) << "a caller blocked on the full pipe";
  auto closing = std::async(std::launch::async, [&] { overlay->Close(); });
  EXPECT_EQ(closing.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(waitEnded());
}

TEST_F(OverlayTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  fs::path out = dir_ / "lines";
  auto overlay = startRecorder(out);
  ASSERT_TRUE(overlay);
  // Shows, which are never folded together, so every one must arrive.
  constexpr int kThreads = 8, kShows = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kShows; ++i) overlay->Show(t, i / 1000.0);
    });
  for (auto& th : threads) th.join();
  overlay->Close();
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  std::istringstream lines(readFile(out));
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line == "quit") continue;
    int t = 0, i = 0;
    char buf[64];
    ASSERT_EQ(std::sscanf(line.c_str(), "show %d.0000 %63s", &t, buf), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    i = static_cast<int>(std::lround(std::atof(buf) * 1000));
    EXPECT_EQ(fmt::format("show {}.0000 {:.4f}", t, i / 1000.0), line);
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kShows);
}

// A program that reads nothing until `go` exists, then copies its input to
// `out` as it reads it; it stands for an overlay that was stopped for a while.
class LaggingProgramTest : public OverlayTest {
 protected:
  std::shared_ptr<ProcessOverlay> startLagging() {
    platform::StartOptions cmd;
    cmd.argv = {"/bin/sh", "-c", "while [ ! -e \"$1\" ]; do sleep 0.01; done; exec cat > \"$2\"",
                "sh", go_.string(), out_.string()};
    return start(std::move(cmd));
  }
  // Lets it read, and returns what it read once `last` has arrived.
  std::vector<std::string> release(const std::string& last) {
    std::ofstream(go_) << "";
    std::string text;
    bool arrived = eventually([&] {
      text = fs::exists(out_) ? readFile(out_) : "";
      return text.ends_with(last);
    });
    EXPECT_TRUE(arrived) << "last line never arrived; got " << text.size() << " bytes";
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  fs::path go_;
  fs::path out_;

  void SetUp() override {
    OverlayTest::SetUp();
    go_ = dir_ / "go";
    out_ = dir_ / "out";
  }
};

TEST_F(LaggingProgramTest, LatestPositionWinsAndNoOtherLineIsDropped) {
  auto overlay = startLagging();
  ASSERT_TRUE(overlay);
  constexpr int kMoves = 50000;
  auto sending = std::async(std::launch::async, [&] {
    overlay->Show(0.5, 0.5);
    // The move's number travels as its x coordinate.
    for (int i = 1; i <= kMoves; ++i) overlay->Move(i, 0.5);
    overlay->Hide();
    overlay->SetColor("green");
    overlay->Move(0.7, 0.3);
  });
  bool done = sending.wait_for(20s) == std::future_status::ready;
  auto lines = release("move 0.7000 0.3000\n");
  ASSERT_TRUE(done) << "a caller blocked while the program lagged";
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "show 0.5000 0.5000");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"hide", "color green", "move 0.7000 0.3000"}));
  // The moves in between: whole lines, in order, the last one sent among them,
  // and far fewer than were sent.
  double previous = 0;
  for (auto it = lines.begin() + 1; it != lines.end() - 3; ++it) {
    double x = 0;
    ASSERT_EQ(std::sscanf(it->c_str(), "move %lf 0.5000", &x), 1) << *it;
    EXPECT_GT(x, previous) << *it;
    previous = x;
  }
  EXPECT_EQ(lines[lines.size() - 4], "move 50000.0000 0.5000");
  EXPECT_LT(lines.size(), std::size_t(kMoves / 2)) << "moves were not coalesced";
  std::printf("%zu of %d moves reached the lagging program\n", lines.size() - 4, kMoves);
  overlay->Close();
}

TEST_F(LaggingProgramTest, WaitingLinesStayBoundedAndKeepTheirEffect) {
  auto overlay = startLagging();
  ASSERT_TRUE(overlay);
  constexpr int kRounds = 40000;
  auto rounds = [&] {
    for (int i = 0; i < kRounds; ++i) {
      overlay->SetColor("blue");
      overlay->Show(0.5, 0.5);
      overlay->Hide();
    }
  };
  // The pipe is full long before the window line, which then waits through
  // many foldings of the queue.
  rounds();
  overlay->SetWindow(4242);
  rounds();
  overlay->SetColor("green");
  overlay->Show(0.3, 0.4);
  auto lines = release("show 0.3000 0.4000\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "color green");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "window 4242"), 1);
  // What the pipe and the bounded queue hold, not all 240,000 lines.
  EXPECT_LT(lines.size(), 20000u);
  std::printf("%zu of %d lines reached the lagging program\n", lines.size(), 6 * kRounds + 3);
  overlay->Close();
}

class LaserOverlayTest : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    base_ = dir_ / "tmp";
    fs::create_directory(base_);
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmpdir_ = old;
    hadTmpdir_ = old != nullptr;
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_)
      ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    OverlayTest::TearDown();
  }

  std::vector<fs::path> overlayDirs() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(base_)) out.push_back(e.path());
    return out;
  }

  fs::path base_;
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
};

TEST_F(LaserOverlayTest, RunsTheProgramFromAPrivateDirectoryAndRemovesIt) {
  fs::path info = dir_ / "info";
  // Reports its temporary directory, its own path and the modes, then reads
  // the protocol like the real program would.
  std::string script =
      "#!/bin/sh\n"
      "{ printf '%s\\n' \"$TMPDIR\" \"$0\"; for f in \"$(dirname \"$0\")\" \"$0\"; do"
      " stat -c %a \"$f\" 2>/dev/null || stat -f %Lp \"$f\"; done; }"
      " > " +
      info.string() + ".part && mv " + info.string() + ".part " + info.string() +
      "\nexec cat >/dev/null\n";
  auto overlay = StartOverlayProgram(script, "laser_overlay_test");
  ASSERT_TRUE(overlay.ok()) << overlay.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(info); }));
  auto dirs = overlayDirs();
  ASSERT_EQ(dirs.size(), 1u);
  fs::path dir = dirs[0];
  EXPECT_TRUE(dir.filename().string().starts_with("polanvik-overlay-"));
  std::string digits = dir.filename().string().substr(17);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  EXPECT_EQ(readFile(info),
            dir.string() + "\n" + (dir / "laser_overlay_test").string() + "\n700\n755\n");
  // Gone when Close returns: the desktop program may end right after it.
  (*overlay)->Close();
  EXPECT_TRUE(overlayDirs().empty());
}

#ifdef __linux__
// The real embedded program where it cannot draw: not started at all, and the
// reason is the error, so the caller can say once why there is no laser.
// A program that ends on "quit" has its waiting thread remove the directory
// while Close does the same; whichever loses must not leave it behind.
TEST_F(LaserOverlayTest, DirectoryIsGoneWhenCloseReturnsEvenWhenTheProgramEndsMeanwhile) {
  const std::string script =
      "#!/bin/sh\nwhile read -r line; do [ \"$line\" = quit ] && exit 0; done\n";
  int left = 0;
  for (int i = 0; i < 2000; ++i) {
    auto overlay = StartOverlayProgram(script, "laser_overlay_test");
    ASSERT_TRUE(overlay.ok()) << overlay.error().message();
    (*overlay)->Close();
    if (!overlayDirs().empty()) {
      ++left;
      for (const auto& d : overlayDirs()) fs::remove_all(d);
    }
  }
  EXPECT_EQ(left, 0) << "closes out of 2000 that left the directory behind";
}

TEST_F(LaserOverlayTest, NoUsableDisplayIsAnErrorThatSaysWhy) {
  int number = 500 + ::getpid() % 400;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  std::string absent = ":" + std::to_string(number);
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::string want;
  } cases[] = {
      {"DISPLAY unset", std::nullopt, "no X display (DISPLAY is not set)"},
      {"DISPLAY empty", "", "no X display (DISPLAY is not set)"},
      {"no server there", absent, "cannot open X display \"" + absent + "\""},
  };
  const char* display = std::getenv("DISPLAY");
  std::optional<std::string> old;
  if (display) old = display;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetCapture();
    if (c.display)
      ::setenv("DISPLAY", c.display->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
    auto overlay = NewLaserOverlay();
    ASSERT_FALSE(overlay.ok());
    EXPECT_EQ(overlay.error().message(), c.want);
    EXPECT_TRUE(overlayDirs().empty());
    EXPECT_TRUE(overlayLogs().empty());
  }
  if (old)
    ::setenv("DISPLAY", old->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}
#endif

// A program run with --check first: what its check says decides.
TEST_F(LaserOverlayTest, CheckDecidesWhetherTheProgramStarts) {
  fs::path started = dir_ / "started";
  struct Case {
    const char* name;
    std::string check;  // shell lines run for "--check"
    std::string want;   // the error, or empty when the program starts
  } cases[] = {
      {"passes", "exit 0", ""},
      {"says why", "echo 'no X display (DISPLAY is not set)' >&2; echo more >&2; exit 1",
       "no X display (DISPLAY is not set)"},
      {"fails without a word", "exit 3", "check overlay: exit status 3"},
      {"killed", "kill -9 $$", "check overlay: signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(started);
    std::string script = "#!/bin/sh\nif [ \"$1\" = --check ]; then " + c.check +
                         "; fi\ntouch " + started.string() + "\nexec cat >/dev/null\n";
    auto overlay = StartOverlayProgram(script, "laser_overlay_test", true);
    if (c.want.empty()) {
      ASSERT_TRUE(overlay.ok()) << overlay.error().message();
      EXPECT_TRUE(eventually([&] { return fs::exists(started); }));
      (*overlay)->Close();
    } else {
      ASSERT_FALSE(overlay.ok());
      EXPECT_EQ(overlay.error().message(), c.want);
      EXPECT_FALSE(fs::exists(started));
    }
    EXPECT_TRUE(overlayDirs().empty());
  }
}

// Children started by other threads (detection, the page opener) while the
// program is written must not hold its descriptor when it is run: that made
// the start fail now and then with "text file busy".
TEST_F(LaserOverlayTest, ChildrenStartedMeanwhileDoNotMakeTheProgramBusy) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> spawners;
  for (int i = 0; i < 3; ++i)
    spawners.emplace_back([&] {
      while (!stop) (void)platform::Run({.argv = {"/bin/true"}});
    });
  std::string script = "#!/bin/sh\n[ \"$1\" = --check ] && exit 0\nexec cat >/dev/null\n";
  // As big as a sanitized build's program: the longer the write, the likelier a
  // child starts during it.
  script += "#" + std::string(2 << 20, 'x') + "\n";
  int busy = 0;
  std::string firstOther;
  for (int i = 0; i < 150; ++i) {
    auto overlay = StartOverlayProgram(script, "laser_overlay_test", true);
    if (overlay.ok()) {
      (*overlay)->Close();
    } else if (overlay.error().message().find("text file busy") != std::string::npos) {
      ++busy;
    } else if (firstOther.empty()) {
      firstOther = overlay.error().message();
    }
  }
  stop = true;
  for (auto& t : spawners) t.join();
  EXPECT_EQ(busy, 0) << "starts that failed with \"text file busy\" out of 150";
  EXPECT_EQ(firstOther, "");
  EXPECT_TRUE(eventually([&] { return overlayDirs().empty(); }));
}

#ifdef __linux__
// The embedded program, started by the controller, drawing on a real X server.
TEST_F(LaserOverlayTest, EmbeddedProgramDrawsWhatTheControllerSends) {
  if (platform::LookPath("Xvfb").empty() || platform::LookPath("import").empty())
    GTEST_SKIP() << "needs Xvfb and ImageMagick's import";
  auto xvfb = test_support::XvfbServer::Start("200x100x24");
  ASSERT_TRUE(xvfb) << "no display number of our own for Xvfb";
  const std::string display = xvfb->display();

  const char* old = std::getenv("DISPLAY");
  std::string oldDisplay = old ? old : "";
  ::setenv("DISPLAY", display.c_str(), 1);
  auto overlay = NewLaserOverlay();
  if (old)
    ::setenv("DISPLAY", oldDisplay.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_TRUE(overlay.ok()) << overlay.error().message();

  auto pixel = [&](int x, int y) {
    auto shot = platform::Run({.argv = {"import", "-window", "root", "-depth", "8", "rgb:-"},
                               .env = {"DISPLAY=" + display}});
    if (!shot.ok() || shot->out.size() != 200 * 100 * 3) return std::string("no screenshot");
    auto at = shot->out.begin() + (y * 200 + x) * 3;
    return fmt::format("{},{},{}", uint8_t(at[0]), uint8_t(at[1]), uint8_t(at[2]));
  };
  (*overlay)->SetColor("blue");
  (*overlay)->Show(0.25, 0.5);
  EXPECT_TRUE(eventually([&] { return pixel(50, 50) == "0,176,255"; })) << pixel(50, 50);
  (*overlay)->Move(0.75, 0.2);
  EXPECT_TRUE(eventually([&] { return pixel(150, 20) == "0,176,255"; })) << pixel(150, 20);
  EXPECT_EQ(pixel(50, 50), "0,0,0");
  (*overlay)->Hide();
  EXPECT_TRUE(eventually([&] { return pixel(150, 20) == "0,0,0"; })) << pixel(150, 20);
  (*overlay)->Close();
  EXPECT_TRUE(eventually([&] { return overlayDirs().empty(); }));
}
#endif

TEST_F(LaserOverlayTest, UnusableTempDirIsAnError) {
  fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string tmpdir;
  } cases[] = {{"missing", (dir_ / "missing").string()}, {"not a directory", file.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    auto overlay = StartOverlayProgram("#!/bin/sh\n", "laser_overlay_test");
    ASSERT_FALSE(overlay.ok());
    EXPECT_TRUE(overlay.error().message().starts_with("create temp dir: mkdir " + c.tmpdir +
                                                      "/polanvik-overlay-"))
        << overlay.error().message();
  }
}

TEST_F(LaserOverlayTest, ProgramThatCannotStartLeavesNoDirectory) {
  auto overlay = StartOverlayProgram("this is no program", "laser_overlay_test");
  ASSERT_FALSE(overlay.ok());
  EXPECT_TRUE(overlay.error().message().starts_with("start overlay: "))
      << overlay.error().message();
  EXPECT_NE(overlay.error().message().find("exec format error"), std::string::npos);
  EXPECT_TRUE(overlayDirs().empty());
}

// Runs in a forked child (a death test), where resource limits can make the
// writing of the program or the creation of the pipe fail for real. Exit
// status 0 when the error and the cleanup were right.
int failWithLimit(int resource, rlim_t limit, const std::string& base, const std::string& want) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit rl{limit, limit};
  if (::setrlimit(resource, &rl) != 0) return 10;
  auto overlay = StartOverlayProgram(std::string(1 << 16, '#'), "laser_overlay_test");
  if (overlay.ok()) return 11;
  if (!overlay.error().message().starts_with(want)) {
    std::fprintf(stderr, "error: %s\n", overlay.error().message().c_str());
    return 12;
  }
  return fs::is_empty(base) ? 0 : 13;
}

int lowestFreeFd() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST_F(LaserOverlayTest, FailedWriteOrPipeLeavesNoDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(failWithLimit(RLIMIT_FSIZE, 1024, base_, "write overlay binary: write ")),
              ::testing::ExitedWithCode(0), "");
  // Room for one more descriptor: enough for the file, not for a pipe. Without a
  // free descriptor UBSan's vptr check misreports; the child skips it.
  std::string ubsan = std::getenv("UBSAN_OPTIONS") ? std::getenv("UBSAN_OPTIONS") : "";
  ::setenv("UBSAN_OPTIONS",
           (ubsan + ":suppressions=" POLANVIK_SOURCE_DIR "/tests/sanitizers/ubsan_no_fds.supp").c_str(), 1);
  EXPECT_EXIT(std::_Exit(failWithLimit(RLIMIT_NOFILE, lowestFreeFd() + 1, base_,
                                       "stdin pipe: pipe: too many open files")),
              ::testing::ExitedWithCode(0), "");
  ::setenv("UBSAN_OPTIONS", ubsan.c_str(), 1);
}

}  // namespace
}  // namespace polanvik::overlay
