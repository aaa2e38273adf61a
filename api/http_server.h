// The HTTP/1.1 transport under the local API: one listening socket, one task per connection,
// keep-alive, bounded request heads and bodies, and a graceful stop. Every request is handed to
// a single handler (the API's router) on its connection's task, so handlers may block; a
// request's context ends when the client hangs up or when a stop stops waiting for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http.h"
#include "core/context.h"
#include "core/error.h"

namespace kavro::api {

struct HTTPServerLimits {
  // Request line and headers; larger heads are answered 431 and the connection closed.
  size_t max_header_bytes = 64 << 10;
  // Request bodies; larger ones are answered 413 and the connection closed.
  size_t max_body_bytes = 1 << 20;
  // Connections served at once (each holds a task); further clients wait in the backlog.
  size_t max_connections = 512;
};

class HTTPServer {
 public:
  HTTPServer(std::string addr, Handler handler, HTTPServerLimits limits = {});
  // Ends every connection (as a stop whose deadline has passed) and waits for their tasks.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Listens on the address ("host:port", ":port" for every address, "[v6]:port"; port 0 picks
  // a free one) and serves until Shutdown. Success when Shutdown ended it (also when Shutdown
  // came first); otherwise the listen error, e.g. "listen tcp :8743: bind: address already in use".
  Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for requests in flight. When ctx ends
  // first, the requests' contexts are ended, their connections closed, and ctx's error returned.
  Error Shutdown(const Ctx& ctx);

  // The bound port once listening, 0 before (and after a listen failure).
  uint16_t Port() const;
  // Waits until listening or failed to; the port, or 0 on failure or time-out.
  uint16_t WaitListening(Duration timeout) const;

  const std::string& Addr() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro::api
