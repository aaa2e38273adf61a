// Host name look-ups on the process loop: the system's resolver (getaddrinfo, which blocks)
// runs on the blocking pool and its outcome comes back as a continuation on the loop. No
// thread of its own: the pool's threads are the only ones that ever wait for a look-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/context.h"

namespace kavro::net {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
// The addresses in the system's order, or why there are none: the error codes asio's resolver
// reports (asio::error::host_not_found, service_not_found, ...), so their texts read the same.
using ResolveDone = std::function<void(const boost::system::error_code& ec, Endpoints eps)>;

// Looks up host (a name, an IPv4 or IPv6 literal; brackets are not stripped) with port (a
// number or a service name) for TCP. done runs exactly once, on the loop and never within this
// call. A literal address with a numeric port is answered without the pool. When ctx ends
// first, done gets asio::error::operation_aborted at once and the look-up's outcome is dropped.
// When the pool cannot take the look-up, done gets asio::error::no_memory.
void Resolve(const Ctx& ctx, std::string host, std::string port, ResolveDone done);

}  // namespace kavro::net
