#pragma once

// The desktop's connection to the cloud relay: one WebSocket client under the
// room code, in the role "desktop", reconnecting for ever until Close. Beast
// stays out of this header.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "phone/dispatcher.h"
#include "phone/protocol.h"
#include "platform/trust.h"
#include "util/runtime.h"

namespace polanvik::cloudrelay {

struct Options {
  // "wss://" host[:port] path; the dial address adds "?code=<code>&role=desktop".
  std::string endpoint;
  // Pause after the end of every attempt before the next one.
  std::chrono::nanoseconds reconnectDelay = std::chrono::seconds(3);
  // One deadline over name lookup, TCP connect, TLS and the WebSocket handshake.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  // With nothing received for this long an open link counts as dead (a slept
  // laptop, a NAT that forgot it) and is cut, so the loop redials. A WebSocket
  // ping goes out once half of it has passed in silence; every relay answers.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
  // Roots to verify the relay with; none: the program's (platform::TrustedRoots).
  std::optional<platform::TrustRoots> trust{};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using SlideHandler = phone::SlideHandler;
  using LaserMoveHandler = phone::LaserMoveHandler;
  using LaserActiveHandler = phone::LaserActiveHandler;
  using PhoneHandler = phone::PhoneHandler;

  // `phones` is the dispatcher the LAN server uses, so relay messages mean the
  // same as LAN ones; without one the client has a dispatcher of its own.
  Client(Runtime& rt, std::string code, Options options,
         std::shared_ptr<phone::Dispatcher> phones = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The relay's handler slots in the dispatcher. Messages are handled one
  // after the other: the next relay message is read only once the handler
  // has returned (presenter handlers run on the blocking pool).
  void SetSlideHandler(SlideHandler onSlideCmd);
  void SetLaserHandlers(LaserMoveHandler move, LaserActiveHandler active);
  void SetPhoneHandlers(PhoneHandler connect, PhoneHandler disconnect);

  // Starts the connect-and-reconnect loop on the I/O threads; returns at once.
  void Connect();
  // Ends the loop: at once while it waits or dials; through the read error
  // (clean-up and the disconnect handler included) while connected.
  void Close();
  bool IsConnected() const;

  // "joined" with success, the room code and the given state.
  void SendState(const phone::SyncState& state);
  void SendSlideUpdate(int64_t currentSlide, int64_t totalSlides, int64_t direction,
                       const std::string& title, const std::string& notes, bool hasPPT);

  const std::string& Code() const { return code_; }

 private:
  struct Conn;
  struct Loop;

  // Encodes and queues one message on the current connection; dropped
  // silently while there is none or when it cannot be encoded.
  template <typename P>
  void send(std::string_view type, const P& payload) {
    sendText(phone::EncodeMessage(type, payload));
  }
  void send(std::string_view type) { sendText(phone::EncodeMessage(type)); }
  void sendText(Result<std::string> text);
  void enqueueLocked(std::string text);

  Runtime& rt_;
  const std::string code_;
  const Options options_;
  std::unique_ptr<Loop> loop_;

  mutable std::mutex mu_;  // guards conn_ and connected_; every send queues under it
  std::shared_ptr<Conn> conn_;
  bool connected_ = false;

  const std::shared_ptr<phone::Dispatcher> phones_;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

// A client for the relay endpoint of the cloud host setting.
std::shared_ptr<Client> NewClient(Runtime& rt, const std::string& roomCode);
std::shared_ptr<Client> NewClient(Runtime& rt, const std::string& roomCode, Options options);
// A client for the cloud host's relay endpoint that shares the LAN server's dispatcher.
std::shared_ptr<Client> NewClient(Runtime& rt, const std::string& roomCode,
                                  std::shared_ptr<phone::Dispatcher> phones);

}  // namespace polanvik::cloudrelay
