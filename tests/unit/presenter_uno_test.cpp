// The LibreOffice Impress presenter's side of the helper protocol, against a
// stand-in helper (tests/support/impress/fake_uno_helper.py) and a stand-in
// office process named soffice.bin: deadlines, change events, a presentation
// gone, an office that has quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "presenter/uno_presenter.h"

using namespace std::chrono_literals;
using polanvik::presenter::UnoOptions;
using polanvik::presenter::UnoPresenter;
namespace fs = std::filesystem;

namespace {

const std::string kFake = std::string(POLANVIK_SOURCE_DIR) + "/tests/support/impress/fake_uno_helper.py";

// A sleeping copy of `sleep` named soffice.bin: an office that runs.
class Office {
 public:
  Office() {
    dir_ = fs::temp_directory_path() / ("uno-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::copy_file("/bin/sleep", dir_ / "soffice.bin", fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl((dir_ / "soffice.bin").c_str(), "soffice.bin", "600", nullptr);
      ::_exit(127);
    }
    // Named so only once it has exec'd.
    for (int i = 0; i < 500 && comm() != "soffice.bin\n"; ++i) std::this_thread::sleep_for(5ms);
  }
  ~Office() {
    Quit();
    fs::remove_all(dir_);
  }
  void Quit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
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
  o.deadline = 1000ms;
  return o;
}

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
  ASSERT_FALSE(p->Open());
  auto st = p->Start();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->CurrentSlide, 1);
  EXPECT_EQ(st->TotalSlides, 3);
  EXPECT_EQ(st->AppName, "LibreOffice Impress");
  EXPECT_EQ(st->Title, "T \"q\" \\ 中");
  EXPECT_EQ(st->Notes, "a\nb");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(*p->GetCurrentSlide(), 1);
  EXPECT_TRUE(eventually([&] { return changes == 1; }));
  EXPECT_FALSE(p->NextSlide());
  EXPECT_FALSE(p->Close());
  EXPECT_FALSE(p->GetCurrentSlide().ok());  // closed: no helper started again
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
    if (c.quitOffice) office.Quit();
    for (int i = 0; i < 2; ++i) {
      auto r = p->GetTotalSlides();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(gone, 1);
  }
}
