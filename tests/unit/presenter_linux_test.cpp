// Which presentation applications run, read from a process table laid out
// like /proc in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "presenter/linux_keys.h"

namespace polanvik::presenter {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string dir;   // the folder under the process root
  std::string stat;  // its stat file; "" for none (the process ended meanwhile)
  bool otherUser = false;  // the process belongs to another user
};

constexpr uid_t kOtherUser = 65534;

struct ProcCase {
  const char* name;
  std::vector<Entry> entries;
  std::map<std::string, std::vector<pid_t>> want;  // label -> pids
};

std::string stat(int pid, const std::string& name, char state) {
  return std::to_string(pid) + " (" + name + ") " + state + " 1 " + std::to_string(pid) +
         " 0 0 -1 4194560 100 0 0 0\n";
}

const ProcCase kCases[] = {
    {"NothingKnownRuns",
     {{"1", stat(1, "systemd", 'S')}, {"200", stat(200, "bash", 'S')}},
     {}},
    {"EachKnownApplication",
     {{"300", stat(300, "soffice.bin", 'S')},
      {"301", stat(301, "okular", 'R')},
      {"302", stat(302, "evince", 'S')},
      {"303", stat(303, "wpp", 'D')}},
     {{"LibreOffice", {300}}, {"Okular", {301}}, {"Evince", {302}}, {"WPS Office", {303}}}},
    {"ZombiesAndDeadOnesDoNotCount",
     {{"400", stat(400, "soffice.bin", 'Z')}, {"401", stat(401, "evince", 'X')},
      {"402", stat(402, "okular", 'S')}},
     {{"Okular", {402}}}},
    // The launcher script and the splash program are not the office itself; a
    // browser is never taken for a slide show, full screen or not.
    {"NotPresentationProcesses",
     {{"500", stat(500, "soffice", 'S')}, {"501", stat(501, "oosplash", 'S')},
      {"502", stat(502, "firefox-esr", 'S')}, {"503", stat(503, "chromium", 'S')},
      {"504", stat(504, "wpsoffice", 'S')}, {"505", stat(505, "evince-thumbnai", 'S')}},
     {}},
    {"EveryProcessOfAnApplication",
     {{"610", stat(610, "evince", 'S')}, {"62", stat(62, "evince", 'S')},
      {"611", stat(611, "evince", 'Z')}},
     {{"Evince", {62, 610}}}},
    // A name may hold spaces and parentheses: it ends at the last ')'.
    {"NamesWithParentheses",
     {{"700", "700 (evince) S (x) Z 1 700\n"}, {"701", "701 (x) S (evince) S 1 701\n"},
      {"702", stat(702, "wpp", 'S')}},
     {{"WPS Office", {702}}}},
    // Keys sent to another user's window would act with that user's rights.
    {"AnotherUsersProcessesAreLeftOut",
     {{"900", stat(900, "soffice.bin", 'S'), true}, {"901", stat(901, "evince", 'S'), true},
      {"902", stat(902, "evince", 'S')}},
     {{"Evince", {902}}}},
    {"OtherFoldersAndVanishedProcesses",
     {{"self", stat(9, "evince", 'S')}, {"sys", ""}, {"12a", stat(12, "evince", 'S')},
      {"800", ""}, {"801", "801 (okular"}, {"802", ""}},
     {}},
};

class ProcessTable : public ::testing::TestWithParam<ProcCase> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("polanvik-proc-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(ProcessTable, FindsTheLiveKnownApplications) {
  const ProcCase& c = GetParam();
  for (const auto& e : c.entries) {
    fs::create_directories(root_ / e.dir);
    if (!e.stat.empty()) std::ofstream(root_ / e.dir / "stat") << e.stat;
    if (!e.otherUser) continue;
    // The kernel marks a process's owner on its folder; only root can hand one over.
    if (getuid() != 0) GTEST_SKIP() << "needs root to chown";
    ASSERT_EQ(chown((root_ / e.dir).c_str(), kOtherUser, kOtherUser), 0);
  }
  std::map<std::string, std::vector<pid_t>> got;
  std::vector<std::string> order;
  for (const auto& r : runningLinuxApps(root_.string())) {
    got[r.app->label] = r.pids;
    order.push_back(r.app->label);
  }
  EXPECT_EQ(got, c.want);
  // In the order of preference, whatever the order of the process table.
  std::vector<std::string> wantOrder;
  for (const auto& app : linuxApps())
    if (c.want.count(app.label)) wantOrder.push_back(app.label);
  EXPECT_EQ(order, wantOrder);
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The real table: a process started as "evince" is found while it lives and
// no longer once it is a zombie waiting to be reaped.
TEST(ProcessTableLive, FindsALiveProcessAndDropsItsZombie) {
  fs::path dir = fs::temp_directory_path() / ("polanvik-evince-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::create_symlink("/bin/sleep", dir / "evince");
  pid_t child = fork();
  if (child == 0) {
    execl((dir / "evince").c_str(), "evince", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  auto evincePids = [] {
    for (const auto& r : runningLinuxApps())
      if (std::string(r.app->label) == "Evince") return r.pids;
    return std::vector<pid_t>{};
  };
  auto contains = [](const std::vector<pid_t>& v, pid_t p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  // Until exec has happened the child still bears this test's name.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i, usleep(10000)) seen = contains(evincePids(), child);
  EXPECT_TRUE(seen);
  kill(child, SIGKILL);
  std::string state;
  for (int i = 0; i < 200 && state != "Z"; ++i, usleep(10000)) {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(in, line);
    state = line.substr(line.rfind(')') + 2, 1);
  }
  ASSERT_EQ(state, "Z");
  EXPECT_FALSE(contains(evincePids(), child));
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  EXPECT_TRUE(runningLinuxApps("/nonexistent-proc-root").empty());
}

}  // namespace
}  // namespace polanvik::presenter
