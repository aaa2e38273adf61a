// One WebSocket connection on the process loop, with deadlines kept by a TimeSource. Reads,
// deadlines and the dial run on the loop; writes may be queued from any thread and go out one
// at a time in queue order. A deadline that passes closes the connection (a half-finished frame
// cannot be taken back), so every later operation fails at once. Completion functions run on
// the loop, never inside the call that started the operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "socket/endpoint.h"

namespace kavro::socket {

class Conn {
 public:
  using ReadDone = std::function<void(Result<std::string>)>;
  using WriteDone = std::function<void(Error)>;  // may be empty

  virtual ~Conn() = default;

  // Loop only, one at a time: one whole message (text or binary). Fails on a closed
  // connection, at the read deadline, on a close frame from the peer and on a message larger
  // than the bound given at dial.
  virtual void Read(ReadDone done) = 0;
  // Loop only. Applies to the pending read and to later ones; Clock::time_point::max() means
  // none.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  // Loop only. Every pong received moves the read deadline to now + d (zero: pongs change
  // nothing).
  virtual void SetPongExtension(Duration d) = 0;

  // Any thread. Each write is queued behind those already queued; its timeout counts from the
  // moment it starts going out (none: no deadline).
  virtual void WriteText(std::string text, std::optional<Duration> timeout, WriteDone done) = 0;
  virtual void WritePing(Duration timeout, WriteDone done) = 0;
  // Sends the close frame and waits for the peer's reply until the timeout.
  virtual void WriteClose(uint16_t code, std::string reason, Duration timeout, WriteDone done) = 0;

  // Any thread; never blocks. Drops the connection without a close frame; pending and queued
  // operations fail.
  virtual void Close() = 0;
};

struct DialOptions {
  Endpoint endpoint;
  std::optional<ProxyTarget> proxy;
  std::vector<std::pair<std::string, std::string>> headers;  // extra handshake headers
  Duration handshake_timeout = std::chrono::seconds(10);     // the whole dial
  Duration connect_timeout = std::chrono::seconds(10);       // the TCP connect alone
  Duration keepalive = std::chrono::seconds(30);             // TCP keep-alive period
  std::string extra_ca_pem;                                  // trusted besides the system roots
  size_t max_message_bytes = 1 << 20;
};

// A dial under way.
class Dialing {
 public:
  virtual ~Dialing() = default;
  // Loop only: ends the dial with why, unless it has already ended.
  virtual void Abandon(Error why) = 0;
};

using DialDone = std::function<void(Result<std::shared_ptr<Conn>>)>;

// Loop only. Resolves (a host name on the blocking pool), connects (through the proxy when
// given), runs TLS for "wss" and the WebSocket opening handshake; done runs once on the loop
// with the connection or the error of the step that failed.
std::shared_ptr<Dialing> Dial(const DialOptions& opts, TimeSource& time, DialDone done);

}  // namespace kavro::socket
