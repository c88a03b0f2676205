// The LibreOffice Impress presenter's side of the helper protocol, against a
// stand-in helper (tests/support/impress/fake_uno_helper.py) and a stand-in
// office process named soffice.bin: deadlines, change events, a presentation
// gone, an office that has quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.h"
#include "presenter/uno_presenter.h"

using namespace std::chrono_literals;
using polanvik::presenter::OfficeProcess;
using polanvik::presenter::UnoOptions;
using polanvik::presenter::UnoPresenter;
namespace fs = std::filesystem;

namespace {

// Path of the Python helper script handed to every presenter as UnoOptions::helper. Building it
// from POLANVIK_SOURCE_DIR keeps it valid whatever directory the test runs from.
const std::string kFake =
    std::string(POLANVIK_SOURCE_DIR) + "/tests/support/impress/fake_uno_helper.py";

// A sleeping copy of `sleep` named soffice.bin: an office that runs.
class Office {
 public:
  Office() {
    // The pid in the directory name keeps two test processes running at once from sharing one
    // copy. overwrite_existing replaces a copy left by an earlier run with the same pid.
    dir_ = fs::temp_directory_path() / ("uno-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file("/bin/sleep", dir_ / "soffice.bin", fs::copy_options::overwrite_existing);
    // The child replaces itself with the copied binary, sleeping 600 seconds so it outlives any
    // test. If execl fails, it leaves with _exit(127) instead of returning into the test's own
    // code.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl((dir_ / "soffice.bin").c_str(), "soffice.bin", "600", nullptr);
      ::_exit(127);
    }
    // Named so only once it has exec'd.
    for (int i = 0; i < 500 && comm() != "soffice.bin\n"; ++i) std::this_thread::sleep_for(5ms);
  }
  // Kills and reaps the process before the directory is removed; for a test that already called
  // Quit, only the directory goes here.
  ~Office() {
    Quit();
    fs::remove_all(dir_);
  }
  void Quit() {
    // Quit may run twice, once from a test and again from the destructor. pid_ is reset to -1
    // after reaping, so the second call returns here, as does one after a failed fork.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  // /proc/<pid>/comm holds the process name followed by a newline, which is why the constructor
  // compares against "soffice.bin\n". If the file cannot be opened, the result is an empty string.
  std::string comm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

UnoOptions options(const Office& office, const std::string& mode) {
  UnoOptions o;
  o.helper = kFake;
  o.office.pid = office.pid();
  o.office.programDir = mode;  // the stand-in reads its behaviour here
  o.pipe = "unit";
  // AHelperThatStopsAnsweringCostsOneDeadline times this one-second deadline and expects each
  // failed call to take between 900 and 2500 ms.
  o.deadline = 1000ms;
  return o;
}

// Polls f up to 200 times, 10 ms apart, about two seconds in all. The sleep sits in the loop's
// increment, so the first check is immediate and a success returns without sleeping.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return false;
}

}  // namespace

TEST(UnoPresenter, StartsWithTheHelpersStateAndHearsChanges) {
  Office office;
  auto p = std::make_shared<UnoPresenter>(options(office, "normal"));
  std::atomic<int> changes{0};
  p->SetChangeHandler([&] { ++changes; });
  // Open, NextSlide and Close report success with a value that tests false, hence ASSERT_FALSE and
  // EXPECT_FALSE on them.
  ASSERT_FALSE(p->Open());
  auto st = p->Start();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->CurrentSlide, 1);
  EXPECT_EQ(st->TotalSlides, 3);
  EXPECT_EQ(st->AppName, "LibreOffice Impress");
  // The title carries quotes, a backslash and non-ASCII text, which checks that they pass through
  // the helper's replies unchanged.
  EXPECT_EQ(st->Title, "T \"q\" \\ 中");
  EXPECT_EQ(st->Notes, "a\nb");
  // Start itself does not call the change handler. The one change event in "normal" mode arrives
  // later, which eventually waits for.
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(*p->GetCurrentSlide(), 1);
  EXPECT_TRUE(eventually([&] { return changes == 1; }));
  EXPECT_FALSE(p->NextSlide());
  EXPECT_FALSE(p->Close());
  EXPECT_FALSE(p->GetCurrentSlide().ok());  // closed: no helper started again
}

// Another deck in use, read with its own slide count: the deck handler hears
// of it once, since every phone would otherwise get the same full update twice.
TEST(UnoPresenter, AnotherDeckIsToldOnce) {
  Office office;
  auto p = std::make_shared<UnoPresenter>(options(office, "switch"));
  std::atomic<int> decks{0};
  p->SetDeckHandler([&] { ++decks; });
  ASSERT_FALSE(p->Open());
  ASSERT_TRUE(p->Start().ok());
  // After Start, each read in "switch" mode reports another deck, so the handler count rises by
  // exactly one per reply: 1 after this read, 2 after the next.
  EXPECT_EQ(*p->GetCurrentSlide(), 0);
  EXPECT_EQ(decks, 1);
  EXPECT_EQ(*p->GetCurrentSlide(), 0);
  EXPECT_EQ(decks, 2) << "each reply that says so is told";
}

TEST(UnoPresenter, AHelperThatStopsAnsweringCostsOneDeadline) {
  Office office;
  auto p = std::make_shared<UnoPresenter>(options(office, "hang"));
  for (int round = 0; round < 2; ++round) {  // the second starts a new helper
    auto t0 = std::chrono::steady_clock::now();
    auto r = p->GetCurrentSlide();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "libreoffice did not answer in time");
    // Each call takes at least about one deadline and well under two, so a hung helper is not
    // waited on twice within one call.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms) << "round " << round;
  }
}

TEST(UnoPresenter, TellsOnceWhenThePresentationOrTheOfficeIsGone) {
  struct Case {
    const char* name;
    const char* mode;
    bool quitOffice;
    const char* error;
  };
  const Case cases[] = {
      {"presentation closed", "gone", false, "presentation gone: closed"},
      {"office quit", "normal", true, "libreoffice has quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Office office;
    auto p = std::make_shared<UnoPresenter>(options(office, c.mode));
    std::atomic<int> gone{0};
    p->SetGoneHandler([&] { ++gone; });
    // The office is killed before any call, so the presenter's first call finds its pid gone.
    if (c.quitOffice) office.Quit();
    // Both calls fail with the same message, while the gone handler is counted only once.
    for (int i = 0; i < 2; ++i) {
      auto r = p->GetTotalSlides();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(gone, 1);
  }
}

TEST(UnoPresenter, LogsOnceHowAHelperThatCannotRunEndedAndItsLastWords) {
  auto sink = std::make_shared<polanvik::LogLines>();
  auto previous = spdlog::default_logger();
  // The default logger is swapped for one writing into sink and restored below, so later tests log
  // normally.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("uno-test", sink));
  {
    Office office;
    auto p = std::make_shared<UnoPresenter>(options(office, "dies"));
    // Each call starts a helper afresh, which ends the same way.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(p->GetCurrentSlide().ok());
    // The log line can appear after the failing call has returned, so it is awaited instead of
    // read at once.
    EXPECT_TRUE(eventually([&] { return !sink->Lines().empty(); }));
    (void)p->Close();
  }
  spdlog::set_default_logger(previous);
  // Three helpers that failed the same way yield a single line, carrying the exit status and the
  // helper's last error output.
  EXPECT_EQ(sink->Lines(),
            std::vector<std::string>{
                "[UNO] polanvik-uno 意外退出: exit status 127: polanvik-uno: error while loading "
                "shared libraries: libuno_cppu.so.3: cannot open shared object file: No such file "
                "or directory"});
}

// A /proc of our own making: what the probe reads of each process (its name
// and state, executable, arguments and environment).
class FakeProc {
 public:
  FakeProc() {
    root_ = fs::temp_directory_path() / ("uno-proc-" + std::to_string(::getpid()));
    // Clears a tree left by an earlier run under the same pid, since Add's create_symlink fails if
    // the link already exists.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~FakeProc() { fs::remove_all(root_); }
  void Add(int pid, const std::string& name, const std::string& exe, const std::string& env) {
    fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    // Written in the layout of /proc/<pid>/stat: the pid, the name in parentheses, then the state
    // and further fields.
    std::ofstream(dir / "stat") << pid << " (" << name << ") S 1 1 1 0 -1\n";
    std::ofstream(dir / "cmdline") << exe << '\0' << "--splash-pipe=5" << '\0';
    // The env strings are built with the s suffix so their embedded NUL separators survive, and
    // binary mode writes them byte for byte.
    std::ofstream(dir / "environ", std::ios::binary) << env;
    fs::create_symlink(exe, dir / "exe");  // read as a link only: it need not exist here
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

// Six soffice.bin entries get pids 101 to 106 in table order, plus one oosplash that findOffices
// must leave out. Each office found must keep that order and report the executable's directory as
// programDir. A snap or flatpak must be told even when only SNAP_NAME or FLATPAK_ID in its
// environment says so.
TEST(UnoPresenter, TellsASnapOrFlatpakOfficeFromOnesItCanReach) {
  struct Case {
    const char* name;
    std::string exe;
    std::string env;
    const char* sandbox;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"Debian's package", "/usr/lib/libreoffice/program/soffice.bin", "HOME=/home/u\0"s, ""},
      {"The Document Foundation's package", "/opt/libreoffice7.6/program/soffice.bin",
       "HOME=/home/u\0"s, ""},
      {"a snap", "/snap/libreoffice/331/lib/libreoffice/program/soffice.bin",
       "HOME=/home/u/snap/libreoffice/331\0SNAP_NAME=libreoffice\0"s, "snap"},
      {"a snap seen by its environment only", "/usr/lib/libreoffice/program/soffice.bin",
       "SNAP_NAME=libreoffice\0"s, "snap"},
      {"a flatpak", "/app/libreoffice/program/soffice.bin",
       "FLATPAK_ID=org.libreoffice.LibreOffice\0HOME=/home/u\0"s, "flatpak"},
      {"a flatpak seen by its environment only", "/usr/lib/libreoffice/program/soffice.bin",
       "FLATPAK_ID=org.libreoffice.LibreOffice\0"s, "flatpak"},
  };
  FakeProc proc;
  int pid = 100;
  for (const auto& c : cases) proc.Add(++pid, "soffice.bin", c.exe, c.env);
  proc.Add(++pid, "oosplash", "/snap/libreoffice/331/lib/libreoffice/program/oosplash", "");
  auto offices = polanvik::presenter::findOffices(proc.root());
  ASSERT_EQ(offices.size(), std::size(cases));
  for (size_t i = 0; i < offices.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(offices[i].pid, 101 + static_cast<int>(i));
    EXPECT_EQ(offices[i].sandbox, cases[i].sandbox);
    EXPECT_EQ(offices[i].programDir, fs::path(cases[i].exe).parent_path().string());
  }
}
