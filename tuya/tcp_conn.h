// The TCP stream of a local session: blocking socket calls bounded by poll() and one
// deadline, so a silent device costs at most the session's time budget.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "tuya/frame.h"

namespace kavro::tuya {

// Connects to "host:port" (an IPv4 or IPv6 literal, IPv6 in brackets) within timeout.
// Errors read like "dial tcp 10.0.0.5:6668: connection refused"; a time-out wraps
// ErrDeadlineExceeded.
Result<std::unique_ptr<localConn>> dialTCP(const std::string& address, Duration timeout);

// A stream over a connected socket (taken over and closed by the stream).
std::unique_ptr<localConn> tcpConnFromFd(int fd, std::string peer);

}  // namespace kavro::tuya
