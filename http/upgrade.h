// Protocol upgrades: a handler running on the loop takes its connection over from the server,
// with the bytes already read past the request head. The server then forgets the connection.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/handler.h"

namespace kavro::http {

struct Upgraded {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
};

// Only for writers of the server and only on the loop, before anything was written; nullopt
// otherwise.
std::optional<Upgraded> TakeConnection(ResponseWriter& w);

}  // namespace kavro::http
