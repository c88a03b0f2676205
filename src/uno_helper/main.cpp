// polanvik-uno: drives the slide show of a running LibreOffice Impress through
// UNO for polanvik, which never links the UNO runtime itself. One JSON object
// per line on stdin (a request with "id" and "op"), one per line on stdout (the
// reply with the same "id", or an event such as {"event":"changed"}).
#include <rtl/process.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <com/sun/star/awt/SystemDependentXWindow.hpp>
#include <com/sun/star/awt/XReschedule.hpp>
#include <com/sun/star/awt/XSystemDependentWindowPeer.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/drawing/GraphicExportFilter.hpp>
#include <com/sun/star/drawing/XDrawPage.hpp>
#include <com/sun/star/drawing/XDrawPages.hpp>
#include <com/sun/star/drawing/XDrawPagesSupplier.hpp>
#include <com/sun/star/drawing/XShapeDescriptor.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/frame/XFrame.hpp>
#include <com/sun/star/frame/XModel.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/SystemDependent.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/presentation/XPresentation2.hpp>
#include <com/sun/star/presentation/XPresentationPage.hpp>
#include <com/sun/star/presentation/XPresentationSupplier.hpp>
#include <com/sun/star/presentation/XSlideShowController.hpp>
#include <com/sun/star/presentation/XSlideShowListener.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <com/sun/star/util/XModifyBroadcaster.hpp>
#include <com/sun/star/util/XModifyListener.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <osl/file.hxx>
#include <rtl/ref.hxx>
#include <rtl/ustring.hxx>
#include <string>
#include <thread>
#include <utility>

#include "uno_helper/ops.h"

namespace {

namespace uno = css::uno;
namespace ops = polanvik::uno;
using json = nlohmann::json;
using rtl::OUString;
using uno::Reference;
using uno::UNO_QUERY;
using uno::UNO_QUERY_THROW;
using Controller = Reference<css::presentation::XSlideShowController>;

std::mutex outMu;  // replies come from the main thread, events from the bridge's

void emit(const json& j) {
  // Texts from the office could hold broken UTF-16: replaced, never a throw.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::lock_guard lock(outMu);
  std::cout << line << '\n' << std::flush;
}

std::string utf8(const OUString& s) { return OUStringToOString(s, RTL_TEXTENCODING_UTF8).getStr(); }

// Something the caller should hear about in words; `gone` when the office or
// the presentation has gone away, so that polanvik stops driving it.
struct Failure {
  std::string message;
  bool gone = false;
};

class ChangeListener : public cppu::WeakImplHelper1<css::presentation::XSlideShowListener> {
 public:
  void SAL_CALL slideTransitionStarted() override { changed(); }
  void SAL_CALL slideEnded(sal_Bool) override {}
  void SAL_CALL paused() override {}
  void SAL_CALL resumed() override {}
  void SAL_CALL slideTransitionEnded() override { ++ticks; }
  void SAL_CALL slideAnimationsEnded() override { ++ticks; }
  void SAL_CALL hyperLinkClicked(const OUString&) override {}
  void SAL_CALL beginEvent(const Reference<css::animations::XAnimationNode>&) override {}
  void SAL_CALL endEvent(const Reference<css::animations::XAnimationNode>&) override {}
  void SAL_CALL repeat(const Reference<css::animations::XAnimationNode>&, sal_Int32) override {}
  // Counts what only a show that is running its own clock reports.
  static inline std::atomic<unsigned> ticks{0};
  // The show has ended: its position now reads as the first slide, and the
  // deck's own window shows it.
  void SAL_CALL disposing(const css::lang::EventObject&) override {
    changed();
    emit({{ops::kEvent, ops::kEventWindow}});
  }

 private:
  static void changed() { emit({{ops::kEvent, ops::kEventChanged}}); }
};

css::beans::PropertyValue property(const char* name, const uno::Any& value) {
  css::beans::PropertyValue p;
  p.Name = OUString::createFromAscii(name);
  p.Value = value;
  return p;
}

// Counts the document's edits, so that polanvik drops pictures of an older state.
class EditCounter : public cppu::WeakImplHelper1<css::util::XModifyListener> {
 public:
  void SAL_CALL modified(const css::lang::EventObject&) override { ++edits; }
  void SAL_CALL disposing(const css::lang::EventObject&) override {}
  std::atomic<int64_t> edits{0};
};

constexpr const char* kLoosePipe = "writable by other users";
constexpr auto kSlideChangeWait = std::chrono::milliseconds(300);
// How long a show just started may take to run its clock after the first step.
constexpr auto kTickWait = std::chrono::milliseconds(1200);
// How long the office's queued work is run: a while, and never longer (see settle()).
constexpr auto kSettleAtLeast = std::chrono::milliseconds(250);
constexpr auto kSettleWait = std::chrono::milliseconds(500);
constexpr auto kQuickRound = std::chrono::milliseconds(5);

// Only a socket of our own user that nobody else can connect to: the bridge
// runs whatever its peer asks, as the peer's user.
std::string checkPipe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return kLoosePipe;
  return "";
}

// The office makes its pipe with its own umask (002, usual for users with a
// group of their own, leaves it group-writable). A pipe that was absent until
// polanvik asked the office for it is the office's answer, and ours (same
// user): other users lose write access at once. One that was there already
// has an unknown past and stays refused.
bool tighten(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return ::chmod(path.c_str(), st.st_mode & 0777 & ~(S_IWGRP | S_IWOTH)) == 0;
}

// A socket file of ours that nobody listens on: left by an office that was
// killed, whose process id another office now has. Left there, it stands for
// that office's pipe and UNO is never tried again.
bool nobodyListens(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

// One round of the office's event loop. The interface is marked deprecated,
// but it is the only bounded way to run that loop from outside the office.
void runOneRound(const Reference<css::awt::XReschedule>& tk) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  tk->reschedule();
#pragma GCC diagnostic pop
}

class Office {
 public:
  explicit Office(Reference<uno::XComponentContext> local) : local_(std::move(local)) {}

  json connect(const std::string& pipe, int waitMs, bool asked) {
    if (pipe.empty() || pipe.find_first_of(",;/") != std::string::npos)
      throw Failure{"bad pipe name"};
    const std::string path = "/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_" + pipe;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::string why = checkPipe(path);
    // Before the office was asked, a dead socket of ours is removed and the
    // office asked afresh. (Once asked, it may be the office's new one.)
    if (!asked && (why.empty() || why == kLoosePipe) && nobodyListens(path) &&
        ::unlink(path.c_str()) == 0)
      why = "absent";
    // The office opens the pipe a moment after being asked to; looked for
    // often, so that a loose one is tightened soon after it appears.
    while (why == "absent" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      why = checkPipe(path);
    }
    if (asked && why == kLoosePipe && tighten(path)) why = checkPipe(path);
    if (why == "absent")
      return {{ops::kOk, false}, {ops::kError, "pipe absent"}, {ops::kAbsent, true}};
    if (!why.empty()) throw Failure{"refusing pipe " + path + ": " + why};
    auto resolver = css::bridge::UnoUrlResolver::create(local_);
    std::string url = "uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext";
    Reference<uno::XComponentContext> remote;
    for (;;) {
      try {
        remote.set(resolver->resolve(OUString::fromUtf8(rtl::OString(url.c_str()))),
                   UNO_QUERY_THROW);
        break;
      } catch (const css::connection::NoConnectException& e) {
        // A stale socket of a killed office, or one still being set up.
        if (std::chrono::steady_clock::now() >= until) throw Failure{"connect: " + utf8(e.Message)};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    desktop_ = css::frame::Desktop::create(remote);
    remote_ = remote;
    reset();
    return {{ops::kOk, true}};
  }

  json state() {
    return attempt([&] {
      auto c = controller();
      int64_t count = slideCount(c);
      int64_t index = position(c, count);
      json r{{ops::kOk, true}, {ops::kCount, count}, {ops::kIndex, index}};
      Reference<css::drawing::XDrawPage> page;
      if (index < count) {
        // The show's own slide, unless it is on the black screen past its end.
        if (playsOwnList(c) && c->getCurrentSlideIndex() == index) page = c->getCurrentSlide();
        if (!page.is()) page = slide(c, index);
      }
      r[ops::kTitle] = page.is() ? title(page) : "";
      r[ops::kNotes] = page.is() ? notes(page) : "";
      return r;
    });
  }
  json index() {
    // Polled every 500 ms: a show started on another deck, or the deck in use
    // closed, is noticed here. (A listener on the office's global events
    // would outlive a helper that is killed, and the office then stalls its
    // shows on it.)
    recheck_ = true;
    return attempt([&] {
      auto c = controller();
      int64_t count = slideCount(c);
      return json{{ops::kOk, true}, {ops::kIndex, position(c, count)}, {ops::kCount, count}};
    });
  }
  json count() {
    return attempt([&] { return json{{ops::kOk, true}, {ops::kCount, slideCount(controller())}}; });
  }
  json text(int64_t index, bool wantNotes) {
    return attempt([&] {
      auto page = slide(controller(), index);
      return json{{ops::kOk, true}, {ops::kText, wantNotes ? notes(page) : title(page)}};
    });
  }
  // The office writes the file itself; the folder is polanvik's private one.
  json picture(int64_t index, int64_t width, const std::string& path) {
    if (width < 16 || width > 8192) throw Failure{"bad picture width"};
    if (path.empty() || path.front() != '/') throw Failure{"bad picture path"};
    return attempt([&] {
      Reference<css::lang::XComponent> page(slide(controller(), index), UNO_QUERY_THROW);
      Reference<css::beans::XPropertySet> props(page, UNO_QUERY_THROW);
      sal_Int32 pageW = 0, pageH = 0;
      props->getPropertyValue("Width") >>= pageW;
      props->getPropertyValue("Height") >>= pageH;
      if (pageW <= 0 || pageH <= 0) throw Failure{"slide has no size"};
      const int64_t height = std::max<int64_t>(1, (width * pageH + pageW / 2) / pageW);
      OUString url;
      if (osl::FileBase::getFileURLFromSystemPath(OUString::fromUtf8(path.c_str()), url) !=
          osl::FileBase::E_None)
        throw Failure{"bad picture path"};
      auto filter = css::drawing::GraphicExportFilter::create(remote_);
      filter->setSourceDocument(page);
      const css::beans::PropertyValue size[] = {
          property("PixelWidth", uno::Any(static_cast<sal_Int32>(width))),
          property("PixelHeight", uno::Any(static_cast<sal_Int32>(height)))};
      const css::beans::PropertyValue args[] = {
          property("URL", uno::Any(url)), property("MediaType", uno::Any(OUString("image/png"))),
          property("FilterData", uno::Any(uno::Sequence<css::beans::PropertyValue>(size, 2)))};
      if (!filter->filter(uno::Sequence<css::beans::PropertyValue>(args, 3)))
        throw Failure{"the office did not export the slide"};
      return json{{ops::kOk, true}, {ops::kWidth, width}, {ops::kHeight, height}};
    });
  }
  json stamp() {
    return attempt([&] {
      document();
      return json{{ops::kOk, true}, {ops::kStamp, edits_.is() ? edits_->edits.load() : 0}};
    });
  }
  json blank(const std::string& mode) {
    return attempt([&] {
      auto c = controller();
      if (!c.is() || !c->isRunning()) throw Failure{"no slide show is running"};
      if (mode == "black" || mode == "white") {
        // A show already blanked keeps its first colour: back first, then the new one.
        if (c->isPaused()) c->resume();
        c->blankScreen(mode == "black" ? 0x000000 : 0xFFFFFF);
      } else if (mode == "none") {
        c->resume();
      } else {
        throw Failure{"unknown blank mode"};
      }
      // The show window only asks to be painted again; the office, its main
      // loop asleep, at times left it unpainted for good (a blanked screen
      // still showing the slide). Its queued work is run here instead.
      if (auto tk = toolkit(); tk.is()) settle(tk);
      return json{{ops::kOk, true}};
    });
  }
  // A full-screen show is a frame of the deck's own; a Presenter Console is
  // not a frame at all.
  json windows() {
    return attempt([&] {
      Reference<css::frame::XModel> model(document(), UNO_QUERY_THROW);
      sal_uInt8 self[16];
      rtl_getGlobalProcessId(self);
      const uno::Sequence<sal_Int8> process(reinterpret_cast<const sal_Int8*>(self), 16);
      json ids = json::array();
      auto frames = desktop_->getFrames();
      for (sal_Int32 i = 0, n = frames->getCount(); i < n; ++i) {
        Reference<css::frame::XFrame> frame(frames->getByIndex(i), UNO_QUERY);
        if (!frame.is()) continue;
        auto controller = frame->getController();
        if (!controller.is() || controller->getModel() != model) continue;
        Reference<css::awt::XSystemDependentWindowPeer> peer(frame->getContainerWindow(),
                                                             UNO_QUERY);
        css::awt::SystemDependentXWindow x;
        if (peer.is() &&
            (peer->getWindowHandle(process, css::lang::SystemDependent::SYSTEM_XWINDOW) >>= x) &&
            x.WindowHandle != 0)
          ids.push_back(x.WindowHandle);
      }
      return json{{ops::kOk, true}, {ops::kWindows, ids}};
    });
  }
  json move(const std::string& how, int64_t index) {
    return attempt([&] {
      if (how == ops::kOpGoto && (index < 0 || index >= slideCount(controller())))
        throw Failure{"slide index out of range"};
      const bool wasRunning = controller().is();
      auto c = runningShow();
      // A show just started here is let settle around its first step (below).
      Reference<css::awt::XReschedule> settling = wasRunning ? nullptr : toolkit();
      if (settling.is()) settle(settling);
      const unsigned ticks = ChangeListener::ticks.load();
      if (how == ops::kOpGoto) {
        c->gotoSlideIndex(static_cast<sal_Int32>(index));
        if (settling.is()) untilTicking(settling, ticks);
        return json{{ops::kOk, true}};
      }
      // A clicker steps through a slide's on-click effects before leaving it.
      // A show just started takes no effect step yet: the step is a slide's.
      const sal_Int32 before = c->getCurrentSlideIndex();
      if (how == ops::kOpNext) wasRunning ? c->gotoNextEffect() : c->gotoNextSlide();
      if (how == ops::kOpPrev) wasRunning ? c->gotoPreviousEffect() : c->gotoPreviousSlide();
      if (settling.is()) untilTicking(settling, ticks);
      // The show changes slides on a tick of its own after the call returns:
      // a slide that stays this long has played an effect instead.
      auto until = std::chrono::steady_clock::now() + kSlideChangeWait;
      while (c->getCurrentSlideIndex() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return json{{ops::kOk, true}, {ops::kIndex, position(c, slideCount(c))}};
    });
  }

 private:
  // One retry after the document or its show went away underneath: another
  // presentation may still be open.
  template <typename F>
  json attempt(F body) {
    if (!desktop_.is()) throw Failure{"not connected", true};
    for (int round = 0;; ++round) {
      try {
        if (std::exchange(recheck_, false)) recheck();
        json r = body();
        if (std::exchange(switched_, false)) r[ops::kDeck] = true;
        return r;
      } catch (const css::lang::DisposedException& e) {
        // The deck closed (another may be open), the bridge lost or the office dead.
        drop();
        if (round > 0) throw Failure{"presentation gone: " + utf8(e.Message), true};
      }
    }
  }

  // The deck in use has gone: the next one is picked afresh.
  void drop() {
    if (doc_.is()) switched_ = true;
    // Pictures of the old deck are stale too.
    if (doc_.is() && edits_.is()) ++edits_->edits;
    reset();
  }

  // A deck whose show runs takes over; the deck in use, closed, is dropped.
  // Otherwise the deck in use stays, even when another one comes to the front.
  void recheck() {
    if (!doc_.is()) return;
    bool open = false;
    auto all = desktop_->getComponents()->createEnumeration();
    while (all->hasMoreElements()) {
      Reference<css::presentation::XPresentationSupplier> doc(all->nextElement(), UNO_QUERY);
      if (!doc.is()) continue;
      if (doc == doc_) {
        open = true;
        continue;
      }
      Reference<css::presentation::XPresentation2> show(doc->getPresentation(), UNO_QUERY);
      if (show.is() && show->isRunning() && !runs(doc_)) {
        drop();
        return;
      }
    }
    if (!open) drop();
  }

  static bool runs(const Reference<css::presentation::XPresentationSupplier>& doc) {
    Reference<css::presentation::XPresentation2> show(doc->getPresentation(), UNO_QUERY);
    return show.is() && show->isRunning();
  }

  void reset() {
    doc_.clear();
    pages_.clear();
    listened_.clear();
    judged_.clear();
  }

  // The deck whose show runs; with none running, the one in front when it is
  // a presentation, else the first. Kept until a show starts or a document
  // closes.
  Reference<css::presentation::XPresentationSupplier> document() {
    if (doc_.is()) return doc_;
    Reference<css::presentation::XPresentationSupplier> front(desktop_->getCurrentComponent(),
                                                              UNO_QUERY);
    Reference<css::presentation::XPresentationSupplier> first, running;
    auto all = desktop_->getComponents()->createEnumeration();
    while (all->hasMoreElements() && !running.is()) {
      Reference<css::presentation::XPresentationSupplier> doc(all->nextElement(), UNO_QUERY);
      if (!doc.is()) continue;
      if (!first.is()) first = doc;
      if (runs(doc)) running = doc;
    }
    doc_ = running.is() ? running : front.is() ? front : first;
    if (!doc_.is()) throw Failure{"no presentation open in LibreOffice", true};
    if (Reference<css::util::XModifyBroadcaster> edits{doc_, UNO_QUERY}; edits.is()) {
      // One count for every deck driven in turn, so that it never goes back.
      if (!edits_.is()) edits_ = new EditCounter;
      edits->addModifyListener(Reference<css::util::XModifyListener>(edits_.get()));
    }
    pages_.set(Reference<css::drawing::XDrawPagesSupplier>(doc_, UNO_QUERY_THROW)->getDrawPages(),
               UNO_QUERY_THROW);
    return doc_;
  }

  Reference<css::drawing::XDrawPages> slides() {
    document();
    return pages_;
  }

  // Whether the running show plays a list of its own (a custom show, or a deck
  // with hidden slides): its position counts in that list. The office fixes the
  // list when the show starts, so an ordinary show is read as the deck's pages,
  // and slides added or deleted during it change the count.
  // `c`, the running show (or null), is asked for once by each request: every
  // UNO call is a round trip to the office.
  bool playsOwnList(const Controller& c) {
    if (!c.is()) return false;
    if (c != judged_) {
      const sal_Int32 shown = c->getSlideCount();
      if (shown == 0) return false;  // still starting
      Reference<css::beans::XPropertySet> show(document()->getPresentation(), UNO_QUERY_THROW);
      OUString custom;
      show->getPropertyValue("CustomShow") >>= custom;
      ownList_ = !custom.isEmpty() || shown != slides()->getCount();
      judged_ = c;
    }
    return ownList_;
  }

  // What the audience sees, in the show's order.
  int64_t slideCount(const Controller& c) {
    return playsOwnList(c) ? c->getSlideCount() : slides()->getCount();
  }
  Reference<css::drawing::XDrawPage> slide(const Controller& c, int64_t index) {
    if (index < 0 || index >= slideCount(c)) throw Failure{"slide index out of range"};
    if (playsOwnList(c)) return c->getSlideByIndex(static_cast<sal_Int32>(index));
    return Reference<css::drawing::XDrawPage>(slides()->getByIndex(static_cast<sal_Int32>(index)),
                                              UNO_QUERY_THROW);
  }

  // The running show's controller, or null; listened to from the first sight on.
  Reference<css::presentation::XSlideShowController> controller() {
    Reference<css::presentation::XPresentation2> show(document()->getPresentation(),
                                                      UNO_QUERY_THROW);
    auto c = show->getController();
    if (c.is() && c != listened_) {
      if (!listener_.is()) listener_ = new ChangeListener;
      c->addSlideShowListener(listener_);
      listened_ = c;
      // A show just started (or seen for the first time): its own window.
      emit({{ops::kEvent, ops::kEventWindow}});
    }
    return c;
  }

  // Starts the show when none runs; start() returns before the show exists,
  // and on a fresh office it may take a second request.
  Reference<css::presentation::XSlideShowController> runningShow() {
    if (auto c = controller(); c.is()) return c;
    Reference<css::presentation::XPresentation2> show(document()->getPresentation(),
                                                      UNO_QUERY_THROW);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    auto again = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() >= again) {
        show->start();
        again += std::chrono::milliseconds(800);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (auto c = controller(); c.is() && c->isRunning()) return c;
    }
    throw Failure{"the slide show did not start"};
  }

  // A show started from here is still being set up in the office's own event
  // loop when start() returns, and a step taken before that is done can leave
  // the show black for good: its clock never runs, so no transition or effect
  // ever ends (seen when the deck had opened a moment before). So the office's
  // queued work is run before the first step, as its own UI tests do, and
  // after it until the show's clock is seen running. An office without the
  // call (null here) goes on as before.
  Reference<css::awt::XReschedule> toolkit() {
    return Reference<css::awt::XReschedule>(remote_->getServiceManager()->createInstanceWithContext(
                                                "com.sun.star.awt.Toolkit", remote_),
                                            UNO_QUERY);
  }
  // One round of the office's loop at a time: run to idle, it lasts as long as
  // a transition plays (seconds, longer than polanvik waits for an answer),
  // while a round takes at most a frame or two. Some of the work is due a
  // little later (a show's repaint after resume), so rounds go on for a
  // while, then end at the first that finds nothing to do.
  void settle(const Reference<css::awt::XReschedule>& tk) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
      auto round = Clock::now();
      runOneRound(tk);
      auto now = Clock::now();
      if (now - start >= kSettleWait ||
          (now - start >= kSettleAtLeast && now - round < kQuickRound))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void untilTicking(const Reference<css::awt::XReschedule>& tk, unsigned ticksBefore) {
    auto until = std::chrono::steady_clock::now() + kTickWait;
    while (ChangeListener::ticks.load() == ticksBefore &&
           std::chrono::steady_clock::now() < until) {
      runOneRound(tk);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the show queued on its last tick (the slide's final paint).
    settle(tk);
  }

  // No show running reads as the first slide.
  int64_t position(const Controller& c, int64_t count) {
    if (!c.is()) return 0;
    int64_t i = c->getCurrentSlideIndex();
    // The black "end of show" screen sits past the last slide.
    if (i >= count) i = count - 1;
    return i < 0 ? 0 : i;
  }

  static std::string shapeText(const Reference<css::drawing::XShapes>& shapes, const char* type) {
    const OUString wanted = OUString::createFromAscii(type);
    for (sal_Int32 i = 0, n = shapes->getCount(); i < n; ++i) {
      Reference<css::drawing::XShapeDescriptor> shape(shapes->getByIndex(i), UNO_QUERY);
      // The notes shape names its kind only here, not among its services.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      if (!shape.is() || shape->getShapeType() != wanted) continue;
#pragma GCC diagnostic pop
      Reference<css::text::XTextRange> text(shape, UNO_QUERY);
      if (text.is()) return utf8(text->getString());
    }
    return "";
  }

  static std::string title(const Reference<css::drawing::XDrawPage>& page) {
    return shapeText(Reference<css::drawing::XShapes>(page, UNO_QUERY_THROW),
                     "com.sun.star.presentation.TitleTextShape");
  }

  static std::string notes(const Reference<css::drawing::XDrawPage>& page) {
    Reference<css::presentation::XPresentationPage> slide(page, UNO_QUERY_THROW);
    Reference<css::drawing::XShapes> notesPage(slide->getNotesPage(), UNO_QUERY_THROW);
    return shapeText(notesPage, "com.sun.star.presentation.NotesShape");
  }

  Reference<uno::XComponentContext> local_;
  Reference<css::frame::XDesktop2> desktop_;
  Reference<uno::XComponentContext> remote_;
  rtl::Reference<EditCounter> edits_;
  Reference<css::presentation::XPresentationSupplier> doc_;
  Reference<css::drawing::XDrawPages> pages_;
  Reference<css::presentation::XSlideShowController> listened_;
  Reference<css::presentation::XSlideShowController> judged_;  // the show ownList_ is of
  bool ownList_ = false;
  Reference<css::presentation::XSlideShowListener> listener_;
  bool recheck_ = false;   // look at which deck to drive before the next request
  bool switched_ = false;  // another deck than the one last read from is in use
};

json handle(Office& office, const json& req) {
  const std::string op = req.value(ops::kOp, "");
  const int64_t index = req.value(ops::kIndex, int64_t{-1});
  if (op == ops::kOpConnect)
    return office.connect(req.value(ops::kPipe, ""), req.value(ops::kWaitMs, 0),
                          req.value(ops::kAsked, false));
  if (op == ops::kOpState) return office.state();
  if (op == ops::kOpIndex) return office.index();
  if (op == ops::kOpCount) return office.count();
  if (op == ops::kOpTitle) return office.text(index, false);
  if (op == ops::kOpNotes) return office.text(index, true);
  if (op == ops::kOpNext || op == ops::kOpPrev || op == ops::kOpGoto) return office.move(op, index);
  if (op == ops::kOpPicture)
    return office.picture(index, req.value(ops::kWidth, int64_t{0}), req.value(ops::kPath, ""));
  if (op == ops::kOpStamp) return office.stamp();
  if (op == ops::kOpBlank) return office.blank(req.value(ops::kMode, ""));
  if (op == ops::kOpWindow) return office.windows();
  throw Failure{"unknown op: " + op};
}

}  // namespace

int main(int argc, char** argv) {
  // The office's own program folder (polanvik names it) describes the UNO
  // runtime: types, services, libraries.
  std::string programDir = argc > 1 ? argv[1] : POLANVIK_UNO_PROGRAM_DIR;
  ::setenv("URE_BOOTSTRAP", ("vnd.sun.star.pathname:" + programDir + "/fundamentalrc").c_str(), 1);
  std::unique_ptr<Office> office;
  try {
    office = std::make_unique<Office>(cppu::defaultBootstrap_InitialComponentContext());
  } catch (const uno::Exception& e) {
    emit({{ops::kEvent, ops::kEventFatal}, {ops::kError, "uno bootstrap: " + utf8(e.Message)}});
    return 1;
  }
  emit({{ops::kEvent, ops::kEventReady}});
  std::string line;
  while (std::getline(std::cin, line)) {
    json req = json::parse(line, nullptr, false);
    if (!req.is_object()) {
      emit({{ops::kOk, false}, {ops::kError, "bad request"}});
      continue;
    }
    json reply;
    try {
      reply = handle(*office, req);
    } catch (const Failure& f) {
      reply = {{ops::kOk, false}, {ops::kError, f.message}, {ops::kGone, f.gone}};
    } catch (const css::lang::DisposedException& e) {
      reply = {
          {ops::kOk, false}, {ops::kError, "office gone: " + utf8(e.Message)}, {ops::kGone, true}};
    } catch (const uno::Exception& e) {
      // Fails this call only: the talk goes on with the same deck.
      reply = {{ops::kOk, false},
               {ops::kError, "office error: " + utf8(e.Message)},
               {ops::kGone, false}};
    } catch (const json::exception& e) {
      reply = {{ops::kOk, false}, {ops::kError, std::string("bad request: ") + e.what()}};
    }
    reply[ops::kId] = req.value(ops::kId, json());
    emit(reply);
  }
  // Without an explicit exit the bridge threads can keep the process alive.
  std::_Exit(0);
}
