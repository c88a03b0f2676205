#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http.h"

namespace polanvik::http {

struct Takeover {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;  // bytes already read past the request
  Request parsed;                    // the same request in the plain form
  // Counts the connection against its peer's limit until released.
  std::shared_ptr<void> peerSlot;
};

}  // namespace polanvik::http
