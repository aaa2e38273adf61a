// The TCP stream of a local session, on the loop: a connect, then reads and writes that
// complete there. Nothing here waits; the session bounds the whole exchange with its timer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "tuya/frame.h"

namespace kavro::tuya {

using DialDone = std::function<void(Result<std::shared_ptr<localConn>>)>;

// Connects to "host:port" (an IPv4 or IPv6 literal, IPv6 in brackets) on the loop; done runs
// there. Errors read like "dial tcp 10.0.0.5:6668: connection refused". Ending ctx abandons the
// connect (done then gets an error). Reads and writes of the stream fail like
// "read tcp 10.0.0.5:6668: end of stream".
void dialTCP(const Ctx& ctx, const std::string& address, DialDone done);

}  // namespace kavro::tuya
