/*
 * Serves slide pictures, screen captures and blanking to phones. A PictureCache keeps one deck's
 * pictures in least-recently-used order within a byte budget. The Hub gives each phone connection
 * a token, names the current deck with a nonce and a generation that moves on whenever the
 * presenter, slide count or stamp changes, and tracks the blank mode. Its one worker thread
 * renders requested pictures first and otherwise prefetches slides near the current one. Requests
 * name the deck and are refused once it moved on; tokens count only for the phone holding the
 * room's slot.
 */
#include "stage/stage.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "util/json.h"
#include "util/log.h"
#include "util/task.h"

namespace polanvik::stage {

using presenter::BlankMode;
using presenter::PictureKind;

// ---- cache -----------------------------------------------------------------

PicturePtr PictureCache::Get(const std::string& deck, int64_t index, int width) {
  std::lock_guard lock(mu_);
  // A request for any other deck misses, so pictures of an old deck are never served.
  if (deck != deck_) return nullptr;
  auto it = index_.find({index, width});
  if (it == index_.end()) return nullptr;
  // Splicing to the front marks it most recently used; list iterators stored in index_ stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

bool PictureCache::Has(const std::string& deck, int64_t index, int width) const {
  std::lock_guard lock(mu_);
  return deck == deck_ && index_.count({index, width}) > 0;
}

void PictureCache::Put(const std::string& deck, int64_t index, int width, PicturePtr picture) {
  std::lock_guard lock(mu_);
  const size_t size = picture->bytes.size();
  // A picture larger than the whole budget, or of another deck, is not kept.
  if (deck != deck_ || size > max_) return;
  Key key{index, width};
  // Replacing an entry subtracts the old picture's size first.
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->second->bytes.size();
    order_.erase(it->second);
    index_.erase(it);
  }
  // Evicts from the back until it fits: with a 10 MB budget and 9 MB held, a 3 MB picture evicts
  // the oldest until at most 7 MB remain.
  while (bytes_ + size > max_ && !order_.empty()) {
    bytes_ -= order_.back().second->bytes.size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, std::move(picture));
  index_[key] = order_.begin();
  bytes_ += size;
}

void PictureCache::Reset(const std::string& deck) {
  std::lock_guard lock(mu_);
  deck_ = deck;
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

size_t PictureCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t PictureCache::Count() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

// ---- small helpers -----------------------------------------------------------

std::string NewToken() {
  unsigned char raw[16];
  // 16 random bytes give a 32-character hex token; the call throws when no random bytes are
  // available.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a token");
  std::string hex;
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

bool ParseBlankMode(std::string_view text, BlankMode& out) {
  if (text == "none") {
    out = BlankMode::None;
  } else if (text == "black") {
    out = BlankMode::Black;
  } else if (text == "white") {
    out = BlankMode::White;
  } else {
    return false;
  }
  return true;
}

std::string_view BlankModeName(BlankMode mode) {
  switch (mode) {
    case BlankMode::Black:
      return "black";
    case BlankMode::White:
      return "white";
    // Covers None and any other value.
    default:
      return "none";
  }
}

namespace {

// Compares in time that does not depend on where the texts differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // Only the length returns early; equal-length contents are all compared.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// ---- hub -------------------------------------------------------------------

Hub::Hub(std::shared_ptr<phone::Room> room, CurrentPresenter current, HubOptions options)
    : room_(std::move(room)),
      current_(std::move(current)),
      options_(options),
      cache_(options.cacheBytes),
      nonce_(NewToken().substr(0, 8)) {
  // The worker starts last, once every member is initialised.
  worker_ = std::thread([this] { run(); });
}

Hub::~Hub() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under mu_ so the worker's wait cannot miss it; join then waits for a
    // picture being made.
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

std::string Hub::Deck() const {
  std::lock_guard lock(mu_);
  return deck_;
}

std::string Hub::deckLocked(const PresenterPtr& ppt, int64_t total, const std::string& stamp) {
  // Any change of presenter, slide count or stamp, or no deck yet, names a new deck: nonce
  // "ab12cd34" at generation 3 becomes "ab12cd34-4".
  bool owner = deckOwner_.lock() == ppt;
  if (!owner || total != deckTotal_ || stamp != deckStamp_ || deck_.empty()) {
    // A blank screen belongs to the show that made it.
    if (!owner) blank_ = BlankMode::None;
    deckOwner_ = ppt;
    deckTotal_ = total;
    deckStamp_ = stamp;
    deck_ = fmt::format("{}-{}", nonce_, ++generation_);
    cache_.Reset(deck_);
    // Prefetch jobs of the old deck are dropped; waiting requests stay and make refuses them.
    ahead_.clear();
  }
  return deck_;
}

Hub::Fields Hub::fieldsLocked(const PresenterPtr& ppt, int64_t total) {
  Fields f;
  f.deck = deck_;
  PictureKind kind = ppt->Pictures();
  f.source = kind == PictureKind::None ? "none" : ppt->PictureSource();
  f.next = kind == PictureKind::Deck;
  f.blank = std::string(BlankModeName(blank_));
  f.canBlank = ppt->CanBlank();
  f.total = total;
  return f;
}

void Hub::sendStage(phone::PhoneConn& conn, const std::string& token, const Fields& f) {
  json::Value payload{{"token", token},        {"deck", f.deck},   {"source", f.source},
                      {"next", f.next},        {"blank", f.blank}, {"canBlank", f.canBlank},
                      {"totalSlides", f.total}};
  phone::sendEncoded(conn,
                     phone::EncodeMessage(phone::Message{std::string(phone::kTypeStage), payload}));
}

void Hub::broadcastLocked(const Fields& f) {
  // sent_ is what every page last got, so callers resend only when the fields change.
  sent_ = f;
  // Sessions whose connection is gone are dropped before sending.
  std::erase_if(sessions_, [](const Session& s) { return s.conn.expired(); });
  for (const Session& s : sessions_) {
    if (auto conn = s.conn.lock()) sendStage(*conn, s.token, f);
  }
}

void Hub::stageError(const std::shared_ptr<phone::PhoneConn>& conn, const std::string& message) {
  phone::sendEncoded(*conn,
                     phone::EncodeMessage(phone::Message{std::string(phone::kTypeStageError),
                                                         json::Value{{"message", message}}}));
}

void Hub::Hello(const std::shared_ptr<phone::PhoneConn>& conn) {
  auto ppt = current_().first;
  int64_t total = room_->GetState().TotalSlides;
  // The stamp is read before taking mu_, so the office round trip never holds the lock.
  std::string stamp = ppt->DeckStamp();
  std::lock_guard lock(mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const Session& s) { return s.conn.lock() == conn; });
  // A connection seen again keeps its token.
  if (it == sessions_.end()) {
    sessions_.push_back({conn, NewToken()});
    it = std::prev(sessions_.end());
  }
  deckLocked(ppt, total, stamp);
  Fields f = fieldsLocked(ppt, total);
  // Unchanged fields go only to the asking connection; changed ones go to every page.
  if (f == sent_) {
    sendStage(*conn, it->token, f);
  } else {
    broadcastLocked(f);
  }
}

void Hub::SlideChanged() {
  // Every slide update comes here, some under the command lock: with no page
  // asking and nothing blank, the deck's stamp (a round trip to the office) is
  // not read at all. A page that asks later gets the deck worked out in Hello.
  {
    std::lock_guard lock(mu_);
    if (sessions_.empty() && blank_ == BlankMode::None) return;
  }
  auto ppt = current_().first;
  phone::SyncState room = room_->GetState();
  std::string stamp = ppt->DeckStamp();
  std::lock_guard lock(mu_);
  deckLocked(ppt, room.TotalSlides, stamp);
  Fields f = fieldsLocked(ppt, room.TotalSlides);
  if (f != sent_ && !sessions_.empty()) broadcastLocked(f);
  // Prefetch runs only for presenters that export deck pictures.
  if (ppt->Pictures() == PictureKind::Deck) aheadLocked(room.CurrentSlide, room.TotalSlides);
}

void Hub::aheadLocked(int64_t current, int64_t total) {
  ahead_.clear();
  for (int width : aheadWidths_) {
    // Up to four slides from the current one, for each prefetch width: current 5 of 7 gives slides
    // 5 and 6.
    for (int64_t i = current; i < std::min(current + 4, total); ++i) {
      // Prefetch jobs carry no callback; slides already cached are skipped.
      if (!cache_.Has(deck_, i, width)) ahead_.push_back(Job{deck_, i, width, {}});
    }
  }
  if (!ahead_.empty()) wake_.notify_one();
}

void Hub::Blank(const std::shared_ptr<phone::PhoneConn>& conn, const std::string& mode) {
  BlankMode m;
  if (!ParseBlankMode(mode, m)) {
    stageError(conn, "unknown blank mode");
    return;
  }
  // Only the phone holding the room's slot may blank the screen.
  if (room_->GetPhoneWS() != conn) {
    stageError(conn, "another phone holds the presentation");
    return;
  }
  // blankMu_ keeps Blank and ResumeIfBlank from reaching the presenter at once; mu_ is not held
  // during the presenter call.
  std::lock_guard blanking(blankMu_);
  auto ppt = current_().first;
  if (!ppt->CanBlank()) {
    stageError(conn, "blanking the screen is not available");
    return;
  }
  if (auto err = ppt->Blank(m)) {
    LOG("[stage] blank {} failed: {}", mode, err);
    stageError(conn, err.message());
    return;
  }
  int64_t total = room_->GetState().TotalSlides;
  std::lock_guard lock(mu_);
  // The stored stamp is reused, so no office round trip happens; a new presenter has its blank
  // reset here, before the new mode is set.
  deckLocked(ppt, total, deckStamp_);
  blank_ = m;
  Fields f = fieldsLocked(ppt, total);
  if (f != sent_) broadcastLocked(f);
}

bool Hub::ResumeIfBlank() {
  std::lock_guard blanking(blankMu_);
  {
    std::lock_guard lock(mu_);
    if (blank_ == BlankMode::None) return false;
  }
  auto ppt = current_().first;
  // A failed resume is only logged: the blank state is cleared and true returned anyway.
  if (auto err = ppt->Blank(BlankMode::None))
    LOG("[stage] bringing the slide back failed: {}", err);
  int64_t total = room_->GetState().TotalSlides;
  std::lock_guard lock(mu_);
  deckLocked(ppt, total, deckStamp_);
  blank_ = BlankMode::None;
  Fields f = fieldsLocked(ppt, total);
  if (f != sent_) broadcastLocked(f);
  return true;
}

bool Hub::TokenValid(std::string_view token) const {
  std::shared_ptr<phone::PhoneConn> holder;
  {
    std::lock_guard lock(mu_);
    for (const Session& s : sessions_) {
      if (sameSecret(s.token, token)) {
        holder = s.conn.lock();
        break;
      }
    }
  }
  // A matching token counts only while its connection is alive and holds the room's slot.
  return holder && holder == room_->GetPhoneWS();
}

void Hub::RequestSlide(std::string_view token, std::string_view deck, int64_t index, int width,
                       std::function<void(Answer)> done) {
  if (!TokenValid(token)) return done({403, nullptr, "token wrong or expired"});
  if (width < kMinWidth || width > kMaxWidth || index < 0)
    return done({400, nullptr, "bad slide or width"});
  auto ppt = current_().first;
  phone::SyncState room = room_->GetState();
  Answer now;
  PicturePtr hit;
  {
    std::lock_guard lock(mu_);
    std::string current = deckLocked(ppt, room.TotalSlides, deckStamp_);
    if (deck != current) {
      now = {409, nullptr, "not the current deck"};
    } else if (ppt->Pictures() != PictureKind::Deck) {
      now = {503, nullptr, "no slide pictures"};
    } else if (index >= room.TotalSlides) {
      now = {404, nullptr, "no such slide"};
    } else {
      // Widths asked for the current or next slide become prefetch widths, newest first, at most
      // two: [800] and a request at 400 give [400, 800], then 1200 gives [1200, 400].
      if (index == room.CurrentSlide || index == room.CurrentSlide + 1) {
        std::erase(aheadWidths_, width);
        aheadWidths_.insert(aheadWidths_.begin(), width);
        if (aheadWidths_.size() > 2) aheadWidths_.pop_back();
      }
      // A picture made already goes at once unless earlier requests still wait.
      if (requests_.empty()) hit = cache_.Get(current, index, width);
      if (hit) {
        now = {200, hit, ""};
      } else if (requests_.size() >= options_.maxPending) {
        now = {503, nullptr, "too many picture requests"};
      } else {
        // done is now the worker's to call; this path returns without answering.
        requests_.push_back(Job{current, index, width, std::move(done)});
        wake_.notify_one();
        return;
      }
    }
  }
  // The answer is given after mu_ is released.
  done(std::move(now));
}

void Hub::RequestScreen(std::string_view token, int width, std::function<void(Answer)> done) {
  if (!TokenValid(token)) return done({403, nullptr, "token wrong or expired"});
  if (width < kMinWidth || width > kMaxWidth) return done({400, nullptr, "bad width"});
  auto ppt = current_().first;
  int64_t total = room_->GetState().TotalSlides;
  Answer now;
  {
    std::lock_guard lock(mu_);
    std::string current = deckLocked(ppt, total, deckStamp_);
    if (ppt->Pictures() != PictureKind::Screen) {
      now = {503, nullptr, "no picture of the screen"};
    } else if (requests_.size() >= options_.maxPending) {
      now = {503, nullptr, "too many picture requests"};
    } else {
      // kScreen in the index marks a screen capture job.
      requests_.push_back(Job{current, kScreen, width, std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  done(std::move(now));
}

void Hub::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !requests_.empty() || !ahead_.empty(); });
      if (stopping_) return;
      // Requests go before prefetch jobs.
      auto& from = requests_.empty() ? ahead_ : requests_;
      job = std::move(from.front());
      from.pop_front();
    }
    // The picture is made without holding mu_.
    recoverPanic("stage-picture", [&] { make(job); });
  }
}

void Hub::make(Job& job) {
  auto answer = [&](Answer a) {
    if (job.done) job.done(std::move(a));
  };
  // The deck may have changed while the job waited, or change while it is made:
  // a picture of another deck is neither served nor kept.
  auto stillCurrent = [&](const PresenterPtr& ppt) {
    std::lock_guard lock(mu_);
    return job.deck == deck_ && deckOwner_.lock() == ppt;
  };
  if (job.index == kScreen) {
    auto ppt = current_().first;
    if (!stillCurrent(ppt)) return answer({503, nullptr, "the presentation changed"});
    auto shot = ppt->Capture(job.width);
    if (!shot) return answer({503, nullptr, shot.error().message()});
    return answer({200, std::make_shared<const presenter::Picture>(std::move(*shot)), ""});
  }
  // The picture may have been made since the job was queued, by a prefetch or an earlier request.
  if (auto hit = cache_.Get(job.deck, job.index, job.width)) return answer({200, hit, ""});
  auto ppt = current_().first;
  if (!stillCurrent(ppt)) return answer({409, nullptr, "not the current deck"});
  auto made = ppt->Render(job.index, job.width);
  if (!made) {
    // Slides are logged counting from one.
    LOG("[stage] slide {} picture failed: {}", job.index + 1, made.error());
    return answer({503, nullptr, made.error().message()});
  }
  auto picture = std::make_shared<const presenter::Picture>(std::move(*made));
  // Checked again after rendering, since the deck may have changed meanwhile; such a picture is
  // neither cached nor served.
  if (!stillCurrent(ppt)) return answer({409, nullptr, "not the current deck"});
  cache_.Put(job.deck, job.index, job.width, picture);
  answer({200, picture, ""});
}

}  // namespace polanvik::stage
