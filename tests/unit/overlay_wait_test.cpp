// The overlay program's wait on its X connection and standard input, against
// a real X server.
// clang-format off
// gtest before Xlib, whose macros (None, Bool) break its templates.
#include <gtest/gtest.h>
// clang-format on
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "wait.h"
#include "xvfb_server.h"

namespace polanvik::overlay_program {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class OverlayWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = test_support::XvfbServer::Start("64x64x24");
    if (!xvfb_) GTEST_SKIP() << "needs Xvfb";
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    ASSERT_EQ(::pipe(input_), 0);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), PropertyChangeMask);
    XSync(dpy_, False);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
    for (int fd : input_)
      if (fd >= 0) ::close(fd);
  }
  // Makes the server send one event; returns once it is in Xlib's queue,
  // read off the socket by a mere XFlush, as the program's own flush does.
  bool eventReadByFlush() {
    Atom name = XInternAtom(dpy_, "POLANVIK_WAIT_TEST", False);
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), name, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("x"), 1);
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      XFlush(dpy_);
      if (XEventsQueued(dpy_, QueuedAlready) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<test_support::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  int input_[2] = {-1, -1};
};

TEST_F(OverlayWaitTest, AnEventXlibHasAlreadyReadWakesTheWaitAtOnce) {
  ASSERT_TRUE(eventReadByFlush());
  auto t0 = Clock::now();
  EXPECT_EQ(WaitForXOrInput(dpy_, input_[0], 3000), Ready::X);
  // A plain poll on the socket sleeps the whole timeout: the event is no longer there.
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(OverlayWaitTest, SaysWhichSideIsReady) {
  // Nothing anywhere.
  EXPECT_EQ(WaitForXOrInput(dpy_, input_[0], 50), Ready::Timeout);
  // A line on the input.
  ASSERT_EQ(::write(input_[1], "x\n", 2), 2);
  EXPECT_EQ(WaitForXOrInput(dpy_, input_[0], 3000), Ready::Input);
  char buf[8];
  ASSERT_EQ(::read(input_[0], buf, sizeof buf), 2);
  // The input's end counts as input: the program must see it to exit.
  ::close(input_[1]);
  input_[1] = -1;
  EXPECT_EQ(WaitForXOrInput(dpy_, input_[0], 3000), Ready::Input);
  // An event read along with a reply, as a round trip to the server does.
  Atom name = XInternAtom(dpy_, "POLANVIK_WAIT_TEST", False);
  XDeleteProperty(dpy_, DefaultRootWindow(dpy_), name);
  XChangeProperty(dpy_, DefaultRootWindow(dpy_), name, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("y"), 1);
  XSync(dpy_, False);
  EXPECT_EQ(WaitForXOrInput(dpy_, input_[0], 3000), Ready::X);
}

}  // namespace
}  // namespace polanvik::overlay_program
