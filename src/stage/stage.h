#pragma once

// The stage view's desktop side: which joined web remotes asked for slide
// pictures, the token each may fetch them with, the deck they belong to, a
// bounded cache of pictures made, and one queue that makes them in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "phone/room.h"
#include "presenter/presenter.h"

namespace polanvik::stage {

using PicturePtr = std::shared_ptr<const presenter::Picture>;

inline constexpr int kMinWidth = 64;
inline constexpr int kMaxWidth = 2048;

// Pictures of one deck by slide and width, least recently used out once the
// bytes pass the bound. Pictures of another deck are never kept.
class PictureCache {
 public:
  explicit PictureCache(size_t maxBytes) : max_(maxBytes) {}

  // Null when absent; a hit becomes the most recently used.
  PicturePtr Get(const std::string& deck, int64_t index, int width);
  // Whether it is there, leaving the order as it is.
  bool Has(const std::string& deck, int64_t index, int width) const;
  // Ignored when `deck` is not the cache's deck or the picture alone is over the bound.
  void Put(const std::string& deck, int64_t index, int width, PicturePtr picture);
  // Drops every picture; from now on the cache holds `deck`'s.
  void Reset(const std::string& deck);
  size_t Bytes() const;
  size_t Count() const;

 private:
  using Key = std::pair<int64_t, int>;
  mutable std::mutex mu_;
  const size_t max_;
  std::string deck_;
  size_t bytes_ = 0;
  std::list<std::pair<Key, PicturePtr>> order_;  // most recently used first
  std::map<Key, decltype(order_)::iterator> index_;
};

struct HubOptions {
  size_t cacheBytes = 64u << 20;
  // Picture requests waiting at once; one more is answered 503.
  size_t maxPending = 32;
};

// What a picture request gets: an HTTP status and, on 200, the picture.
struct Answer {
  unsigned status = 503;
  PicturePtr picture;
  std::string message;
};

class Hub {
 public:
  using PresenterPtr = std::shared_ptr<presenter::Presenter>;
  // The presenter in place and whether it is a real presentation.
  using CurrentPresenter = std::function<std::pair<PresenterPtr, bool>()>;

  Hub(std::shared_ptr<phone::Room> room, CurrentPresenter current, HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A joined session asked for stage messages: it gets its token and the state now.
  void Hello(const std::shared_ptr<phone::PhoneConn>& conn);
  // "none", "black" or "white" from a session; a failure is told to it alone.
  void Blank(const std::shared_ptr<phone::PhoneConn>& conn, const std::string& mode);
  // Brings a blanked screen back; true when it was blank.
  bool ResumeIfBlank();
  // The slide or the deck may have changed: stage sessions hear of changed
  // fields, and the slides from the current one to two after next are made ahead.
  void SlideChanged();

  // Answers through `done`, from the picture thread or at once, exactly once.
  void RequestSlide(std::string_view token, std::string_view deck, int64_t index, int width,
                    std::function<void(Answer)> done);
  // The slide on show as it is on screen (keyboard mode); never cached, through
  // the same queue.
  void RequestScreen(std::string_view token, int width, std::function<void(Answer)> done);
  // Whether `token` belongs to the session that holds the room now.
  bool TokenValid(std::string_view token) const;

  std::string Deck() const;
  const PictureCache& Cache() const { return cache_; }

 private:
  struct Session {
    std::weak_ptr<phone::PhoneConn> conn;
    std::string token;
  };
  struct Job {
    std::string deck;
    int64_t index = 0;  // kScreen: the screen as it is
    int width = 0;
    std::function<void(Answer)> done;  // empty: made ahead, nobody waits
  };
  static constexpr int64_t kScreen = -1;
  struct Fields {
    std::string deck, source, blank;
    bool next = false, canBlank = false;
    int64_t total = 0;
    bool operator==(const Fields&) const = default;
  };

  // With mu_ held: the deck id for this presenter, count and stamp, a new one
  // (and an emptied cache) when any of them changed.
  std::string deckLocked(const PresenterPtr& ppt, int64_t total, const std::string& stamp);
  Fields fieldsLocked(const PresenterPtr& ppt, int64_t total);
  void sendStage(phone::PhoneConn& conn, const std::string& token, const Fields& f);
  void broadcastLocked(const Fields& f);
  void stageError(const std::shared_ptr<phone::PhoneConn>& conn, const std::string& message);
  void aheadLocked(int64_t current, int64_t total);
  void run();
  void make(Job& job);

  const std::shared_ptr<phone::Room> room_;
  const CurrentPresenter current_;
  const HubOptions options_;
  PictureCache cache_;
  const std::string nonce_;  // keeps deck ids of two runs apart

  std::mutex blankMu_;  // one blank or resume at a time, in the order they came

  mutable std::mutex mu_;  // everything below
  std::vector<Session> sessions_;
  std::weak_ptr<presenter::Presenter> deckOwner_;
  int64_t deckTotal_ = -1;
  std::string deckStamp_;
  std::string deck_;
  uint64_t generation_ = 0;
  presenter::BlankMode blank_ = presenter::BlankMode::None;
  Fields sent_;
  std::vector<int> aheadWidths_;  // the widths the page last asked for near the current slide
  std::deque<Job> requests_;
  std::deque<Job> ahead_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread worker_;
};

// 32 hex digits from the system's unpredictable source.
std::string NewToken();

// "none", "black", "white"; false for anything else.
bool ParseBlankMode(std::string_view text, presenter::BlankMode& out);
std::string_view BlankModeName(presenter::BlankMode mode);

}  // namespace polanvik::stage
