// One WebSocket connection with per-operation deadlines, driven by an I/O loop thread and
// used through blocking calls from other threads. Reads happen on one thread at a time;
// writes must be serialised by the caller. A deadline that passes closes the connection
// (a half-finished frame cannot be taken back), so every later call fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "socket/endpoint.h"

namespace kavro::socket {

// The thread that runs every network operation of one client.
class IoLoop {
 public:
  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;
  void Start();  // once
  // Ends the thread; operations still pending are abandoned and their handlers released.
  void Stop();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // One whole message (text or binary). Fails on a closed connection, at the read deadline,
  // on a close frame from the peer and on a message larger than the bound given at dial.
  virtual Result<std::string> Read() = 0;
  // Applies to the pending read and to later ones; Clock::time_point::max() means none.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  // Every pong received moves the read deadline to now + d (zero: pongs change nothing).
  virtual void SetPongExtension(Duration d) = 0;
  virtual Error WriteText(const std::string& text, std::optional<Clock::time_point> deadline) = 0;
  virtual Error WritePing(Clock::time_point deadline) = 0;
  // Sends the close frame and waits for the peer's reply until the deadline.
  virtual Error WriteClose(uint16_t code, const std::string& reason, Clock::time_point deadline) = 0;
  // Drops the connection without a close frame; pending operations fail. Never blocks.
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

// Resolves, connects (through the proxy when given), runs TLS for "wss" and the WebSocket
// opening handshake. Blocks until done; ctx ending abandons the attempt with its error.
Result<std::shared_ptr<Conn>> Dial(IoLoop& loop, const DialOptions& opts, const Ctx& ctx);

}  // namespace kavro::socket
