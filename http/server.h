// The HTTP/1.1 server transport: a listener on the loop and one session object per connection
// that owns the connection's lifetime. Keep-alive and pipelining; bounded request heads and
// bodies; replies sent whole or flushed in pieces; a client that goes away is seen by the
// session's pending read and ends the request's context. Handlers run on the pool unless the
// route says they never block; routes that stream their request body get a body reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "http/handler.h"

namespace kavro::http {

struct Limits {
  // Request line and headers; larger heads are answered 431 and the connection closed.
  size_t max_header_bytes = 64 << 10;
  // Whole request bodies; larger ones are answered 413 and the connection closed.
  size_t max_body_bytes = 1 << 20;
  // A connection that has not delivered a complete request head within this time is closed
  // (idle keep-alive connections too); replies in progress are never cut. A whole body must
  // have arrived within the same period, counted from the start of its request; a streamed
  // body's pieces each get this long.
  Duration head_timeout = std::chrono::seconds(60);
  // Connections served at once; one more is closed as soon as it is accepted. 0: no bound.
  size_t max_connections = 0;
};

// How the server runs one request, decided from its head before the body is read.
struct Dispatch {
  const Handler* handler = nullptr;  // lives as long as the server; none: 404
  // The handler never blocks: it runs on the loop itself, and its request's context is the
  // server's own (a reply it detaches gets a context of its own, ResponseStream::Context).
  bool on_loop = false;
  bool stream_body = false;  // the handler reads the body through Request::body_reader
  // The handler answers from the head alone (a refusal, such as a missing token): the body is
  // never read or continued ("100 Continue"), and a connection whose request announced one
  // closes after the reply.
  bool head_only = false;
  // The reply is an event stream with no end of its own: Shutdown ends its context at once
  // (the handler then completes it) instead of waiting for it.
  bool open_ended = false;
};
// Picks the handler for a request head (method, path and headers are set; no body yet).
using Router = std::function<Dispatch(const Request& head)>;

struct Options {
  Limits limits;
  TimeSource* time = nullptr;  // SystemTime() when null
  // Runs once on the loop when the listener fails for good (not when Shutdown closes it): the
  // error reads like "accept tcp :8743: Invalid argument". Connections already open stay.
  std::function<void(const Error&)> serve_failed;
};

class Server {
 public:
  Server(std::string addr, Router router, Options opts = {});
  // Stops accepting and ends every connection; returns at once. No handler starts afterwards;
  // handlers still running are not waited for: the server's state, its router and what the
  // router holds stay until the last of them has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address ("host:port", ":port" for every address, "[v6]:port"; port 0 picks
  // a free one) and accepts on the loop; returns at once. A host name is looked up on the pool.
  // done runs once, on the loop and never within this call: success once accepting (Port is
  // then set), or an error like "listen tcp :8743: bind: address already in use". A server
  // stopped or destroyed before it listens never accepts, and done gets success.
  void Listen(std::function<void(Error)> done);

  // Stops accepting, closes idle connections, ends the contexts of open-ended streams and
  // returns; done runs on the loop once the requests in flight are done, with success. When ctx
  // ends first, the requests' contexts are ended, their connections closed, and done gets
  // ctx's error. Nothing waits for the loop meanwhile.
  void Shutdown(const Ctx& ctx, std::function<void(Error)> done);

  uint16_t Port() const;  // the bound port once listening, 0 before
  const std::string& Addr() const;
  size_t Connections() const;  // open now

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kavro::http
