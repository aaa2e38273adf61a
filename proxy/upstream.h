// The proxy's side towards the device: connections dialled on the loop (names looked up there,
// each socket bound to the proxy's device when one is named, a connect limit, a CONNECT tunnel
// through the environment's proxy when the agent's proxy rule names one) and the keep-alive pool
// that carries them from one request to the next.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "http/proxy.h"

namespace kavro::proxy {

// One connection to the upstream (or to the proxy in front of it).
struct UpstreamConn {
  UpstreamConn();
  boost::asio::ip::tcp::socket sock;
  // Over TLS once the handshake is done (https upstreams); plain otherwise.
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  // Runs f with the stream the connection speaks through.
  template <class F>
  void With(F&& f) {
    if (tls) f(*tls);
    else f(sock);
  }
  boost::beast::flat_buffer buf;  // bytes read past the last reply
  Clock::time_point idle_since{};
  bool reused = false;  // it carried a reply before this request
};

struct DialSpec {
  std::string host, port;  // the destination: a name or an address
  std::string iface;       // binds the socket to this device; empty: none
  Duration connect_timeout = std::chrono::seconds(30);
  // The proxy the destination is reached through: the socket goes to it and asks for a tunnel
  // (CONNECT host:port) within the same limit. None: the destination is dialled itself.
  std::optional<http::ProxyTarget> via;
};

// A dial under way. Cancel ends it: done then gets "context canceled" (unless it has run).
class Dialing {
 public:
  virtual ~Dialing() = default;
  virtual void Cancel() = 0;
};

// Starts TLS on c towards host (SNI and the certificate's name checked against it, the chain
// by ctx) within limit. Loop only; done runs once on the loop: no error when c speaks TLS now,
// "tls handshake: timed out" or "tls handshake: REASON" otherwise. The caller keeps c alive
// until then.
void StartTLS(UpstreamConn& c, boost::asio::ssl::context& ctx, const std::string& host, Duration limit,
              std::function<void(const Error&)> done);

using DialDone = std::function<void(Result<std::unique_ptr<UpstreamConn>>)>;
// Loop only; done runs once on the loop. Every address of the name (the proxy's, with via) is
// tried in turn, each within what is left of the limit ("dial tcp HOST:PORT: i/o timeout" when
// it passes); a tunnel the proxy refuses fails the dial ("proxy connect PROXY: proxy refused
// the tunnel: 403 Forbidden").
std::shared_ptr<Dialing> Dial(const DialSpec& spec, DialDone done);

// Idle connections kept for the next requests: at most kMaxIdle, each for kIdleTime. Loop only.
class ConnPool {
 public:
  static constexpr size_t kMaxIdle = 100;
  static constexpr Duration kIdleTime = std::chrono::seconds(90);
  // Kept connections that keep their buffer's room for the next reply (64 KiB each).
  static constexpr size_t kKeepRoom = 8;

  ~ConnPool();
  // The most recently kept connection to key that is still open and quiet; null when none.
  std::unique_ptr<UpstreamConn> Take(const std::string& key);
  // Keeps c for a later request to key (the oldest goes when the pool is full).
  void Put(const std::string& key, std::unique_ptr<UpstreamConn> c);
  // Closes every kept connection.
  void Clear();
  size_t Idle() const { return idle_.size(); }
  // Bytes of room for reading that the kept connections hold.
  size_t Room() const;

 private:
  void sweep();
  std::deque<std::pair<std::string, std::unique_ptr<UpstreamConn>>> idle_;
  std::unique_ptr<Timer> sweeper_;
  bool armed_ = false;
};

}  // namespace kavro::proxy
