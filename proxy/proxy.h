// A LAN device's web interface through a port of the router: a reverse proxy that forwards every
// request to one upstream base URL (optionally through a named network device), rewrites what
// breaks when the device's pages are seen under another address (Host, Referer, Origin, cookies
// meant for HTTPS, redirects, absolute links in HTML and JSON bodies), passes protocol upgrades
// through both ways, and closes itself after a period without requests.
//
// It runs on the process loop: its listener and connections are the HTTP layer's, and it speaks
// to the upstream itself with the same HTTP codec, over connections it keeps for the next
// requests. Bodies that are not rewritten stream through in both directions, one piece at a
// time; a body is rewritten only up to kMaxRewriteBytes. A reply that breaks mid-way reaches the
// client broken, never looking whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "http/handler.h"
#include "http/proxy.h"
#include "proxy/rewrite.h"

namespace boost::asio::ssl {
class context;
}

namespace kavro::http {
class Server;
}

namespace kavro::proxy {

class ConnPool;

// Receives one note per rewrite: kind ("upstream", "referer", "origin", "set_cookie",
// "location" or "body") and message. Called from the loop.
using RewriteLogFunc = std::function<void(const std::string& kind, const std::string& message)>;

// Larger bodies are passed on unchanged, streamed: a router cannot hold a firmware image.
inline constexpr size_t kMaxRewriteBytes = 8 << 20;

class DynamicProxy : public std::enable_shared_from_this<DynamicProxy> {
 public:
  Target TargetURL;
  int Port = 0;           // the port listened on, once started
  std::string Interface;  // device for upstream connections; empty: none
  Duration TTL{};         // idle lifetime; zero or less: no idle shutdown
  std::string BindAddr = ":0";
  RewriteLogFunc RewriteLog;
  // Whether notes of a kind are wanted at the moment: a note nobody reads is not written (the
  // "upstream" one comes with every request). Every note is when absent.
  std::function<bool(std::string_view kind)> RewriteWanted;
  TimeSource* Time = nullptr;  // SystemTime() when null
  std::string CAFile;          // trusted roots for https upstreams instead of the system's
  // What the agent's proxy rule reads for upstream connections; the process environment when
  // empty. An https upstream, and every protocol upgrade, goes through a CONNECT tunnel of the
  // proxy it names; a plain request goes to that proxy in absolute form.
  http::EnvLookup Getenv;
  // How long a device may take to begin its reply once the request has gone up; past it the
  // client hears 502 and the device's connection closes. On Time's clock.
  Duration HeadTimeout = std::chrono::seconds(60);

  ~DynamicProxy();

  // Listens, then starts serving and the idle monitor; returns at once. done runs once on the
  // loop: success once serving (Port is then set), the listen error, or "proxy closed before
  // listening" when Close came first. Once.
  void Start(std::function<void(Error)> done);
  // Stops listening and drops every connection at once; safe more than once and from anywhere.
  Error Close();
  // fn runs once on the loop when serving has ended (at once when it already has): success
  // after Close (by the owner or the idle monitor), otherwise the serve error.
  void WhenDone(std::function<void(const Error&)> fn);

  struct Exchange;
  struct Tunnel;

 private:
  friend Result<std::shared_ptr<DynamicProxy>> NewDynamicProxy(std::string_view, std::string, Duration);
  DynamicProxy() = default;
  void serve(http::Request& r, http::ResponseWriter& w);
  void touch();
  void armMonitor();
  void finish(const Error& err);
  void logRewrite(const std::string& kind, const std::string& message);
  bool wantsNote(std::string_view kind) const { return RewriteLog && (!RewriteWanted || RewriteWanted(kind)); }
  TimeSource& clock() { return Time ? *Time : SystemTime(); }
  // The proxy for the upstream by the agent's rule (secure: https, or a tunnel for an upgrade);
  // loop only.
  Result<std::optional<http::ProxyTarget>> upstreamProxy(bool secure);
  // The verification settings of https upstreams, made with the first (loop only).
  Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext();

  std::atomic<int64_t> last_use_{0};  // steady nanoseconds of the clock
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<http::Server> server_;
  std::unique_ptr<Timer> monitor_;
  bool ended_ = false;
  Error end_err_;
  std::function<void(const Error&)> done_;
  // Loop only: connections kept for the next requests, and the TLS settings.
  std::unique_ptr<ConnPool> pool_;
  std::shared_ptr<boost::asio::ssl::context> tls_ctx_;
  std::vector<std::weak_ptr<Tunnel>> tunnels_;  // ended with the proxy
  // The proxy rule's answer for plain and secure connections, read with the first request that
  // needs it: the environment it comes from is the process's, set before the agent starts.
  std::optional<Result<std::optional<http::ProxyTarget>>> proxy_rule_[2];
};

// Trims the upstream, puts "http://" in front when it names no scheme, and checks it: "target
// is required", "invalid upstream %q: missing host", or the URL parser's error. Not listening.
Result<std::shared_ptr<DynamicProxy>> NewDynamicProxy(std::string_view upstream, std::string iface, Duration ttl);

// Bytes the bodies held for rewriting take now, all proxies together (from any thread).
size_t HeldBodyBytes();

// Bytes of reply bodies the proxies have decoded (gzip, deflate) and held or passed on, all
// together since the process started (from any thread).
uint64_t DecodedBodyBytes();

}  // namespace kavro::proxy
