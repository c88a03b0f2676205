/*
 * Exercises the process layer: Run for one-shot commands whose output is captured under an
 * optional deadline, LookPath, and Child for long-lived processes fed through stdin and optionally
 * read line by line. Every test runs with SIGPIPE ignored, so a write to a dead child surfaces as
 * a broken-pipe error. TearDown requires that no child, not even a zombie, outlives the test.
 * Shell scripts stand in for misbehaving programs. Helpers poll the process table and files
 * written by children with 10 ms sleeps and fixed limits, and they stop or kill children
 * themselves when a case needs it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "proc_children.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using polanvik::platform::Child;
using polanvik::platform::ExitText;
using polanvik::platform::LookPath;
namespace pp = polanvik::platform;
using polanvik::platform::RunOptions;
using polanvik::platform::RunResult;

namespace {

// The program ignores SIGPIPE process-wide; so do the tests.
const bool sigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Process state letter, or 0 when the process is gone.
char procState(pid_t pid) { return polanvik::testsys::processState(pid); }

// Used by TearDown and the exec-failure test to find processes still left as children of the test
// process.
std::vector<pid_t> ourChildren() { return polanvik::childrenOf(getpid()); }

// True once `pid` is no longer a live process (gone, or a zombie nobody reaped),
// waiting up to 10 s for the kernel to finish a kill.
bool endsSoon(pid_t pid) {
  // A zombie or a dying 'X' process counts as ended, since it no longer runs; 1000 tries at 10 ms
  // give the 10 s limit.
  for (int i = 0; i < 1000; ++i) {
    char s = procState(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  // A missing file reads as the empty string, so callers can poll before the child creates it.
  ss << f.rdbuf();
  return ss.str();
}

// Waits up to 10 s for a file that a child writes.
std::string awaitFile(const fs::path& p) {
  for (int i = 0; i < 1000; ++i) {
    std::string s = readFile(p);
    // Requiring the trailing newline avoids taking a file the child has only partly written.
    if (!s.empty() && s.back() == '\n') return s;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

RunResult mustRun(RunOptions o) {
  auto r = pp::Run(o);
  // On failure the test is marked failed but carries on with an empty RunResult, so later checks
  // report rather than crash.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r ? *r : RunResult{};
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ensures the SIGPIPE setting above took effect, since the broken-pipe expectations depend on
    // it.
    ASSERT_TRUE(sigpipeIgnored);
    dir_ = fs::temp_directory_path() / ("polanvik-process-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Whatever a test did, nothing it started may remain, not even a zombie.
    EXPECT_TRUE(ourChildren().empty());
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(ProcessTest, CapturesStdoutAndStderrApart) {
  auto r = mustRun({.argv = {"sh", "-c", "printf out1; printf err >&2; printf out2"}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "out1out2");
  EXPECT_EQ(r.err, "err");
}

TEST_F(ProcessTest, CombinesStreamsInWriteOrder) {
  auto r =
      mustRun({.argv = {"sh", "-c", "printf a; printf b >&2; printf c"}, .combineOutput = true});
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  std::string tricky = "a b;$(echo no) 'q' \"d\"\n*";
  // The string holds spaces, quotes, a command substitution, a newline and a glob; any shell on
  // the way would alter it.
  auto r = mustRun({.argv = {"printf", "%s", tricky}});
  EXPECT_EQ(r.out, tricky);
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Both streams far exceed what a pipe buffers, so the child blocks unless Run keeps draining
  // each stream while the other is being written.
  auto r = mustRun({.argv = {"sh", "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"},
                    .timeout = 30s});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 700000u);
}

TEST_F(ProcessTest, NonZeroExitKeepsStderrText) {
  auto r = mustRun({.argv = {"sh", "-c", "echo partial; echo 'line one\nline two' >&2; exit 3"}});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "line one\nline two\n");
  EXPECT_EQ(ExitText(r), "exit status 3");
}

TEST_F(ProcessTest, DeathBySignalIsReported) {
  auto r = mustRun({.argv = {"sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(ExitText(r), "signal: terminated");
}

TEST_F(ProcessTest, DeadlineKillsChildAndGrandchildren) {
  auto start = std::chrono::steady_clock::now();
  // sh prints the pid of its background sleep before sleeping itself, so out names a grandchild
  // that the deadline must also kill. The 50 s bound only has to beat the 100 s sleeps.
  auto r = mustRun({.argv = {"sh", "-c", "sleep 100 & echo $!; sleep 100"}, .timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_LT(took, 50s);  // bounded by the deadline, not by the sleeps
  pid_t grandchild = atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  EXPECT_TRUE(endsSoon(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST_F(ProcessTest, DeadlineHoldsForAChildThatClosedItsOutput) {
  // The child closes both output pipes and keeps running, so end of output cannot mark its end.
  // The deadline must still fire, and what was printed before the close is kept.
  auto r = mustRun(
      {.argv = {"sh", "-c", "echo bye; exec >/dev/null 2>&1; sleep 100"}, .timeout = 300ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_EQ(r.out, "bye\n");
}

TEST_F(ProcessTest, DeadlineNotReachedLeavesResultAlone) {
  auto r = mustRun({.argv = {"sh", "-c", "echo done"}, .timeout = 30s});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(ProcessTest, EnvironmentOverridesAndAdditions) {
  // The inherited variable stays, A is added and HOME is replaced, so env entries are KEY=value
  // pairs layered over the caller's environment.
  setenv("POLANVIK_TEST_KEEP", "kept", 1);
  auto r =
      mustRun({.argv = {"sh", "-c", "printf '%s|%s|%s' \"$POLANVIK_TEST_KEEP\" \"$A\" \"$HOME\""},
               .env = {"A=added", "HOME=/replaced"}});
  unsetenv("POLANVIK_TEST_KEEP");
  EXPECT_EQ(r.out, "kept|added|/replaced");
}

TEST_F(ProcessTest, ChildStartsWithCleanSignalState) {
#if defined(__linux__)
  // The calling thread blocks SIGUSR1 and the process ignores SIGUSR2 (and
  // SIGPIPE): none of it may reach the child.
  auto oldUsr2 = signal(SIGUSR2, SIG_IGN);
  RunResult r;
  // Run is called from a thread that blocks SIGUSR1, since a signal mask belongs to the calling
  // thread; grep then reports its own masks.
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    r = mustRun({.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
  }).join();
  signal(SIGUSR2, oldUsr2);
  // In /proc status SigBlk comes before SigIgn, each followed by a hex mask; both labels are read
  // into the same string and discarded.
  std::istringstream in(r.out);
  std::string label, blocked, ignored;
  in >> label >> blocked >> label >> ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << r.out;
  // glibc keeps its two internal real-time signals (32, 33) ignored in children.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~0x180000000ull, 0u) << r.out;
#else
  GTEST_SKIP() << "reads the child's signal masks from /proc";
#endif
}

TEST_F(ProcessTest, ChildRunsInItsOwnProcessGroup) {
  auto r = mustRun({.argv = {"sh", "-c", "ps -o pgid= -p $$; echo $$"}});
  std::istringstream in(r.out);
  pid_t pgid = 0, pid = 0;
  in >> pgid >> pid;
  EXPECT_GT(pid, 0);
  // ps prints the process group of sh, and echo prints its pid. Equal values make sh a group
  // leader, and that group differs from the test's own.
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, getpgrp());
}

TEST_F(ProcessTest, OurDescriptorsDoNotLeakIntoChildren) {
  // Deliberately without O_CLOEXEC, and far above the descriptor ls lists
  // with (the lowest free one), which would otherwise read as a leak.
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaky = fcntl(opened, F_DUPFD, 100);
  close(opened);
  ASSERT_GE(leaky, 100);
  // ls inherits what sh has and adds only the descriptor it lists with.
  auto r = mustRun({.argv = {"sh", "-c", "ls /dev/fd"}});
  // The descriptor is closed only after the run, so it was open the whole time the child started.
  close(leaky);
  std::istringstream in(r.out);
  std::set<int> fds;
  for (int fd; in >> fd;) fds.insert(fd);
  EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << r.out;
  EXPECT_EQ(fds.count(leaky), 0u) << r.out;
}

struct ExecFailure {
  const char* name;
  std::function<std::string(const fs::path&)> program;  // makes the program, returns argv[0]
  // Maps argv[0] to the exact message expected from both Run and Child::Start.
  std::function<std::string(const std::string&)> error;
};

TEST_F(ProcessTest, ExecFailuresAreErrorsAndLeaveNoProcess) {
  const ExecFailure cases[] = {
      {"not on PATH", [](const fs::path&) { return std::string("polanvik-no-such-program"); },
       [](const std::string&) {
         return std::string(
             "exec: \"polanvik-no-such-program\": executable file not found in $PATH");
       }},
      {"missing path", [](const fs::path& d) { return (d / "missing").string(); },
       [](const std::string& p) { return "fork/exec " + p + ": no such file or directory"; }},
      {"not executable",
       [](const fs::path& d) {
         std::ofstream(d / "plain") << "#!/bin/sh\n";
         return (d / "plain").string();
       },
       [](const std::string& p) { return "fork/exec " + p + ": permission denied"; }},
      {"bad interpreter",
       [](const fs::path& d) {
         std::ofstream(d / "script") << "#!/polanvik/no/interpreter\n";
         fs::permissions(d / "script", fs::perms::owner_all);
         return (d / "script").string();
       },
       [](const std::string& p) { return "fork/exec " + p + ": no such file or directory"; }},
      {"not a program",
       [](const fs::path& d) {
         std::ofstream(d / "garbage") << std::string("\x7f\x01garbage", 9);
         fs::permissions(d / "garbage", fs::perms::owner_all);
         return (d / "garbage").string();
       },
       [](const std::string& p) { return "fork/exec " + p + ": exec format error"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string argv0 = c.program(dir_);
    // The launcher itself must report each failure, with the same message from Run and from
    // Child::Start. No process may be left behind, not even a zombie.
    auto r = pp::Run({.argv = {argv0}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error(argv0));
    auto child = Child::Start({.argv = {argv0}});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), c.error(argv0));
    EXPECT_TRUE(ourChildren().empty());
  }
}

TEST_F(ProcessTest, EmptyArgumentVectorIsAnError) {
  EXPECT_FALSE(pp::Run({}).ok());
  EXPECT_FALSE(Child::Start({}).ok());
}

TEST_F(ProcessTest, OverlappingRunsEachGetTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Eight overlapping runs, each sleeping 50 ms and writing only its own index slot, so
      // crossed pipes would show as wrong numbers.
      outs[i] = mustRun({.argv = {"sh", "-c", "sleep 0.05; echo " + std::to_string(i)}}).out;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

TEST_F(ProcessTest, LookPathFindsProgramsOnPath) {
  EXPECT_EQ(LookPath("polanvik-no-such-program"), "");
  EXPECT_EQ(LookPath(""), "");
  std::string sh = LookPath("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(fs::path(sh).filename(), "sh");
  // An absolute path that is executable comes back unchanged; a non-executable file and a
  // directory both yield empty.
  EXPECT_EQ(LookPath(sh), sh);
  EXPECT_EQ(LookPath("/etc/passwd"), "");  // not executable
  EXPECT_EQ(LookPath("/"), "");            // a directory
}

// --- long-lived children ---

TEST_F(ProcessTest, ChildReadsWhatIsWrittenUntilStdinCloses) {
  auto file = dir_ / "got";
  // With sh -c, the word after the script becomes $0 and the file path becomes $1.
  auto child = Child::Start({.argv = {"sh", "-c", "cat > \"$1\"", "sh", file.string()}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_GT((*child)->pid(), 0);
  EXPECT_TRUE((*child)->Write("hello\n").ok());
  // 200000 bytes exceed the pipe buffer, so this Write cannot finish until cat has read part of
  // it.
  EXPECT_TRUE((*child)->Write(std::string(200000, 'x')).ok());  // more than a pipe holds
  (*child)->CloseStdin();
  (*child)->CloseStdin();  // a second close does nothing
  auto st = (*child)->Wait();
  EXPECT_EQ(st.exitCode, 0);
  EXPECT_EQ(readFile(file), "hello\n" + std::string(200000, 'x'));
  // A Write after CloseStdin fails instead of reaching the pipe.
  EXPECT_FALSE((*child)->Write("late").ok());
}

TEST_F(ProcessTest, WriteToAChildThatEndedFails) {
  auto child = Child::Start({.argv = {"true"}});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->Wait().exitCode, 0);
  auto err = (*child)->Write("anyone there?\n");
  // Because SIGPIPE is ignored, writing to a pipe whose reader has exited yields this error
  // instead of killing the test.
  EXPECT_EQ(err.message(), "write to child: broken pipe");
}

// TryWrite never blocks: lines go in whole while the pipe has room, then it
// says no without writing anything; what was taken arrives in order.
TEST_F(ProcessTest, TryWriteTakesWholeLinesUntilThePipeIsFull) {
  auto file = dir_ / "got";
  // Reads nothing until told to go on by a file, so the pipe fills.
  auto go = dir_ / "go";
  auto child =
      Child::Start({.argv = {"sh", "-c", "while [ ! -e \"$2\" ]; do sleep 0.01; done; cat > \"$1\"",
                             "sh", file.string(), go.string()}});
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The lines are 100 bytes each; the 100000-line cap (10 MB) only bounds the loop if TryWrite
  // never says the pipe is full.
  const std::string line = std::string(99, 'x') + "\n";
  std::string taken;
  int accepted = 0;
  for (; accepted < 100000; ++accepted) {
    auto sent = (*child)->TryWrite(line);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    // ok with false means refused without writing anything; the loop stops at the first refusal.
    if (!*sent) break;
    taken += line;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 100000) << "a pipe that nobody reads never said it was full";
  // PIPE_BUF is the largest write POSIX makes atomic on a pipe, so a line one byte longer cannot
  // be taken whole and is an error, not a refusal.
  auto big = (*child)->TryWrite(std::string(PIPE_BUF + 1, 'y'));
  EXPECT_FALSE(big.ok());
  std::ofstream(go.string()).put('\n');
  (*child)->CloseStdin();
  EXPECT_EQ((*child)->Wait().exitCode, 0);
  // The file must equal exactly the accepted lines, proving that no refused write left a partial
  // line behind.
  EXPECT_EQ(readFile(file), taken);
  auto late = (*child)->TryWrite("late\n");
  ASSERT_FALSE(late.ok());
  // A closed stdin gives its own message, distinct from the broken pipe of a child that ended.
  EXPECT_EQ(late.error().message(), "write to child: stdin closed");
}

TEST_F(ProcessTest, TryWriteToAChildThatEndedFails) {
  auto child = Child::Start({.argv = {"true"}});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->Wait().exitCode, 0);
  auto sent = (*child)->TryWrite("anyone there?\n");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "write to child: broken pipe");
}

TEST_F(ProcessTest, KillEndsTheChildAndWaitIsRepeatable) {
  auto child = Child::Start({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child.ok());
  RunResult fromThread;
  // Wait runs in another thread while Kill is issued, then again afterwards; both calls see the
  // same SIGKILL result.
  std::thread waiter([&] { fromThread = (*child)->Wait(); });
  (*child)->Kill();
  waiter.join();
  EXPECT_EQ(fromThread.termSignal, SIGKILL);
  auto again = (*child)->Wait();
  EXPECT_EQ(again.termSignal, SIGKILL);
  EXPECT_EQ(again.exitCode, -1);
  (*child)->Kill();  // after the reap: no effect, no stray signal
}

TEST_F(ProcessTest, KillEndsAWriteBlockedOnAChildThatDoesNotRead) {
  auto child = Child::Start({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child.ok());
  polanvik::Error writeErr;
  // Writing 4 MiB into a child that never reads blocks the writer; Kill must end that Write with a
  // broken-pipe error rather than leave it stuck.
  std::thread writer([&] { writeErr = (*child)->Write(std::string(4 << 20, 'x')); });
  std::this_thread::sleep_for(50ms);  // let the pipe fill; the outcome does not depend on it
  (*child)->Kill();
  writer.join();
  EXPECT_EQ(writeErr.message(), "write to child: broken pipe");
  EXPECT_EQ((*child)->Wait().termSignal, SIGKILL);
}

TEST_F(ProcessTest, KillReachesGrandchildren) {
  auto file = dir_ / "pid";
  auto child = Child::Start(
      {.argv = {"sh", "-c", "sleep 1000 & echo $! > \"$1\"; wait", "sh", file.string()}});
  ASSERT_TRUE(child.ok());
  // awaitFile waits for the newline, so the pid is complete before it is parsed.
  pid_t grandchild = atoi(awaitFile(file).c_str());
  ASSERT_GT(grandchild, 0);
  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().termSignal, SIGKILL);
  EXPECT_TRUE(endsSoon(grandchild));
}

TEST_F(ProcessTest, DroppingARunningChildKillsAndReapsIt) {
  auto child = Child::Start({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child.ok());
  pid_t pid = (*child)->pid();
  // Replacing the result with an error destroys the Child, and the process must be gone right
  // after, so the destructor kills and reaps before returning.
  child = polanvik::Error("dropped");
  EXPECT_EQ(procState(pid), 0);
}

TEST_F(ProcessTest, ChildWithoutStdinPipeReadsTheNullDevice) {
  // Without a stdin pipe the child reads the null device, so cat sees end of input at once, and
  // Write has nothing to write to.
  auto child = Child::Start({.argv = {"cat"}, .stdinPipe = false});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->Wait().exitCode, 0);  // end of input at once
  EXPECT_FALSE((*child)->Write("x").ok());
}

TEST_F(ProcessTest, ChildStdoutComesBackLineByLine) {
  auto child = Child::Start({.argv = {"cat"}, .stdoutPipe = true});
  ASSERT_TRUE(child.ok()) << child.error().message();
  Child& c = **child;
  // Two lines in one write, then a line written in two parts.
  ASSERT_FALSE(c.Write("one\n\"两\\\"\n"));
  EXPECT_EQ(*c.ReadLine(2s), "one");
  EXPECT_EQ(*c.ReadLine(2s), "\"两\\\"");
  ASSERT_FALSE(c.Write("par"));
  // A line without its newline is not returned and ReadLine times out. The buffered 'par' is kept
  // and joined with the next write's 't' to give 'part'.
  auto partial = c.ReadLine(100ms);
  EXPECT_EQ(partial.error().message(), "read from child: timed out");
  ASSERT_FALSE(c.Write("t\n" + std::string(100000, 'x') + "\n"));
  EXPECT_EQ(*c.ReadLine(2s), "part");
  EXPECT_EQ(c.ReadLine(2s)->size(), 100000u);
  c.CloseStdin();
  // Once cat exits after stdin closes, ReadLine reports end of output.
  EXPECT_EQ(c.ReadLine(2s).error().message(), "read from child: end of output");
  EXPECT_EQ(c.Wait().exitCode, 0);
}

TEST_F(ProcessTest, ChildWithoutStdoutPipeHasNothingToRead) {
  auto child = Child::Start({.argv = {"echo", "lost"}});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->ReadLine(100ms).error().message(), "read from child: no output pipe");
  EXPECT_EQ((*child)->Wait().exitCode, 0);
}

TEST_F(ProcessTest, PipesOfOneChildDoNotLeakIntoAnother) {
  // If the stdin pipe leaked into the second child's background sleep, closing
  // it would never bring the first child to its end.
  auto first = Child::Start({.argv = {"cat"}});
  ASSERT_TRUE(first.ok());
  auto second = pp::Run({.argv = {"sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(second.ok());
  pid_t sleeper = atoi(second->out.c_str());
  ASSERT_GT(sleeper, 0);
  (*first)->CloseStdin();
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    // State 'Z' means the first child exited and awaits reaping. That can only happen once no
    // other process still holds its stdin pipe. The sleeper is killed before the assertion, so a
    // failure cannot leave it behind.
    ended = procState((*first)->pid()) == 'Z';
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ((*first)->Wait().exitCode, 0);
}

// --- a stopped child is not an ended one ---

// Runs `op` and reports whether it returned within 5 s. If not, the stopped
// child is killed so the test ends rather than hangs.
bool returnsInTime(const std::function<void()>& op, pid_t rescue, const char* what) {
  auto start = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, op);
  // op runs on its own thread so a hung call can be detected after 5 s. The rescue kill then lets
  // it finish, and done.wait() ensures op has returned before the result is reported.
  bool inTime = done.wait_for(5s) == std::future_status::ready;
  if (!inTime) {
    kill(rescue, SIGKILL);
    kill(rescue, SIGCONT);
  }
  done.wait();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  std::printf("%s on a stopped child returned after %lld ms\n", what,
              static_cast<long long>(ms.count()));
  return inTime;
}

// Stops the child and waits until the kernel shows it stopped.
void stop(pid_t pid) {
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Polls for up to 5 s for state 'T', so later steps act on a child the kernel has really
  // stopped.
  for (int i = 0; i < 500 && procState(pid) != 'T'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(procState(pid), 'T');
}

TEST_F(ProcessTest, AStoppedChildNeitherEndsAWaitNorHoldsUpAKill) {
  struct Case {
    const char* name;
    bool writerBlocked;  // a Write stuck on the stopped child's full stdin
    int waiters;
  };
  for (const Case& c : {Case{"one waiter", false, 1}, Case{"three waiters", false, 3},
                        Case{"writer blocked on stdin", true, 1}}) {
    SCOPED_TRACE(c.name);
    auto child = Child::Start({.argv = {"sleep", "1000"}});
    ASSERT_TRUE(child.ok());
    pid_t pid = (*child)->pid();
    stop(pid);
    std::thread writer;
    polanvik::Error writeErr;
    if (c.writerBlocked)
      writer = std::thread([&] { writeErr = (*child)->Write(std::string(4 << 20, 'x')); });
    std::atomic<int> returned = 0;
    std::vector<RunResult> results(c.waiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < c.waiters; ++i)
      waiters.emplace_back([&, i] {
        results[i] = (*child)->Wait();
        ++returned;
      });
    // 300 ms with no waiter back shows that a stop is not taken for an end.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(returned.load(), 0) << "Wait returned for a child that only stopped";
    // Kill must return within 5 s even with waiters, and in one case a writer, blocked on the
    // stopped child; every waiter then sees SIGKILL.
    EXPECT_TRUE(returnsInTime([&] { (*child)->Kill(); }, pid, "Kill"));
    for (auto& w : waiters) w.join();
    if (writer.joinable()) writer.join();
    for (const auto& r : results) EXPECT_EQ(r.termSignal, SIGKILL);
    if (c.writerBlocked) {
      EXPECT_EQ(writeErr.message(), "write to child: broken pipe");
    }
  }
}

TEST_F(ProcessTest, DroppingAStoppedChildKillsAndReapsIt) {
  auto child = Child::Start({.argv = {"sleep", "1000"}});
  ASSERT_TRUE(child.ok());
  pid_t pid = (*child)->pid();
  stop(pid);
  // Moving the Child out of the result lets its destructor run inside returnsInTime, where a hang
  // on the stopped child is caught.
  std::unique_ptr<Child> owned = std::move(*child);
  EXPECT_TRUE(returnsInTime([&] { owned.reset(); }, pid, "destructor"));
  EXPECT_EQ(procState(pid), 0);
}

TEST_F(ProcessTest, AResumedChildIsWaitedForUntilItsRealEnd) {
  auto child = Child::Start({.argv = {"sh", "-c", "read line; exit 7"}});
  ASSERT_TRUE(child.ok());
  pid_t pid = (*child)->pid();
  stop(pid);
  auto result = std::async(std::launch::async, [&] { return (*child)->Wait(); });
  // Neither the stop nor the resume ends Wait; only the line written next lets sh read it and exit
  // with 7.
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the child still runs";
  EXPECT_TRUE((*child)->Write("go\n").ok());
  EXPECT_EQ(result.get().exitCode, 7);
}

}  // namespace
