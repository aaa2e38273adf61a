#include "proxy/proxy.h"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "core/loop.h"
#include "core/text.h"
#include "http/client.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "logger/logger.h"

namespace kavro::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What may be on its way to a client before the upstream is paused: enough to keep the
// connection busy, little enough that many streams stay small.
constexpr size_t kInFlightBytes = 32 << 10;
// The most room taken ahead for a body to rewrite on the strength of its Content-Length.
constexpr size_t kReserveBytes = 1 << 20;
constexpr auto kConnectTimeout = std::chrono::seconds(30);

std::vector<std::string> connectionTokens(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (!text::EqualFold(k, "Connection")) continue;
    for (const auto& t : text::Split(v, ',')) {
      auto tok = text::TrimSpace(t);
      if (!tok.empty()) out.emplace_back(tok);
    }
  }
  return out;
}

// The port of the upstream: as written, else the scheme's.
std::string targetPort(const Target& t) {
  std::string_view h = t.host;
  if (auto close = h.rfind(']'); close != std::string_view::npos) h = h.substr(close + 1);
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < h.size()) return std::string(h.substr(colon + 1));
  return t.scheme == "https" ? "443" : "80";
}

bool hasToken(const std::vector<std::string>& tokens, std::string_view want) {
  for (const auto& t : tokens) {
    if (text::EqualFold(t, want)) return true;
  }
  return false;
}

// The client's address without its port, as X-Forwarded-For carries it.
std::string clientIP(const std::string& remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    return remote.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

// The request as the upstream gets it (the director).
struct Forwarded {
  std::string url;
  std::string path;  // for notes
  std::string target;  // path and query, for a tunnel's request line
  http::HeaderList headers;
  std::vector<std::string> without;
  std::string fwd_host, fwd_proto;
  std::optional<int64_t> length;  // Content-Length of the request body
  bool chunked = false;
};

}  // namespace

// ---- the director -------------------------------------------------------------------------------

namespace {

Forwarded direct(const http::Request& r, const Target& t, const std::function<void(const std::string&, const std::string&)>& note) {
  Forwarded f;
  std::string client_host = r.Header("Host");
  std::string proto = r.Header("X-Forwarded-Proto");
  if (proto.empty()) proto = "http";

  f.path = JoinPath(t.path, r.path);
  std::string query = JoinQuery(t.query, r.query);
  f.target = f.path + (query.empty() ? "" : "?" + query);
  f.url = t.scheme + "://" + t.host + f.target;

  auto tokens = connectionTokens(r.fields);
  std::string xff;
  std::string client_fwd_host;
  bool has_accept = false, has_type = false;
  std::optional<std::string> referer, origin;
  for (const auto& [k, v] : r.fields) {
    if (IsHopByHop(k, tokens)) continue;
    if (text::EqualFold(k, "Host") || text::EqualFold(k, "Accept-Encoding") || text::EqualFold(k, "Expect") ||
        text::EqualFold(k, "X-Forwarded-Proto")) {
      continue;
    }
    if (text::EqualFold(k, "Content-Length")) {
      if (auto n = text::ParseInt(v); n && *n >= 0) f.length = *n;
      continue;
    }
    if (text::EqualFold(k, "X-Forwarded-For")) {
      xff = xff.empty() ? v : xff + ", " + v;
      continue;
    }
    if (text::EqualFold(k, "X-Forwarded-Host")) {
      if (client_fwd_host.empty()) client_fwd_host = v;
      continue;
    }
    if (text::EqualFold(k, "Referer") && !referer) {
      referer = v;
      continue;
    }
    if (text::EqualFold(k, "Origin") && !origin) {
      origin = v;
      continue;
    }
    if (text::EqualFold(k, "Accept")) has_accept = true;
    if (text::EqualFold(k, "Content-Type")) has_type = true;
    f.headers.emplace_back(k, v);
  }
  for (const auto& [k, v] : r.fields) {
    if (text::EqualFold(k, "Transfer-Encoding") && text::EqualFold(text::TrimSpace(v), "chunked")) f.chunked = true;
  }

  f.headers.emplace_back("Host", t.host);
  note("upstream", r.method + " " + f.path + ": request Host rewritten to upstream " + text::Quote(t.host) + " (was " +
                       text::Quote(client_host) + "); X-Forwarded-Host=" + text::Quote(client_host));
  f.fwd_host = client_host.empty() ? client_fwd_host : client_host;
  if (!f.fwd_host.empty()) f.headers.emplace_back("X-Forwarded-Host", f.fwd_host);
  f.fwd_proto = proto;
  f.headers.emplace_back("X-Forwarded-Proto", proto);

  if (referer) {
    std::string value = *referer;
    if (auto moved = RetargetURL(value, t)) {
      value = *moved;
      if (value != *referer) note("referer", r.method + " " + f.path + ": Referer " + text::Quote(*referer) + " -> " + text::Quote(value));
    }
    f.headers.emplace_back("Referer", value);
  }
  if (origin) {
    std::string value = *origin;
    if (auto moved = RetargetURL(value, t)) {
      value = *moved;
      if (value != *origin) note("origin", r.method + " " + f.path + ": Origin " + text::Quote(*origin) + " -> " + text::Quote(value));
    }
    f.headers.emplace_back("Origin", value);
  }
  std::string ip = clientIP(r.remote_addr);
  if (!ip.empty()) f.headers.emplace_back("X-Forwarded-For", xff.empty() ? ip : xff + ", " + ip);
  // The client's own choice, not the transport's defaults.
  if (!has_accept) f.without.emplace_back("Accept");
  if (!has_type) f.without.emplace_back("Content-Type");
  return f;
}

}  // namespace

// ---- one forwarded exchange ---------------------------------------------------------------------

struct DynamicProxy::Exchange : std::enable_shared_from_this<DynamicProxy::Exchange> {
  std::shared_ptr<DynamicProxy> proxy;
  std::shared_ptr<http::ResponseStream> out;
  std::shared_ptr<http::BodyReader> in;
  std::shared_ptr<http::Transfer> xfer;
  std::string method;
  Forwarded fwd;
  // The request body on its way up.
  std::string in_buf;
  size_t in_off = 0;
  bool in_eof = false, in_reading = false, in_waiting = false;
  // The reply on its way down.
  bool got_head = false, head_out = false, rewrite = false, decoded = false;
  int status = 0;
  std::string content_type;
  http::HeaderList reply_headers;
  std::optional<std::string> reply_length;
  std::string held;
  size_t in_flight = 0;
  bool out_waiting = false;

  void note(const std::string& kind, const std::string& msg) { proxy->logRewrite(kind, msg); }

  void Begin(http::Request& r) {
    method = r.method;
    in = r.body_reader;
    fwd = direct(r, proxy->TargetURL, [this](const std::string& k, const std::string& m) { note(k, m); });
    http::Outgoing o;
    o.method = method;
    o.url = fwd.url;
    o.headers = fwd.headers;
    o.without_headers = fwd.without;
    o.connect_timeout = kConnectTimeout;
    o.decode_content = true;
    o.interface = proxy->Interface;
    o.ca_file = proxy->CAFile;
    bool has_body = (fwd.length && *fwd.length > 0) || fwd.chunked;
    if (has_body && in) {
      o.body_size = fwd.length ? *fwd.length : -1;
      o.body_source = [w = weak_from_this()](char* buf, size_t n) -> size_t {
        auto self = w.lock();
        return self ? self->pull(buf, n) : 0;
      };
    }
    o.on_head = [w = weak_from_this()](const http::Incoming& head) {
      if (auto self = w.lock()) self->onHead(head);
    };
    o.on_data = [w = weak_from_this()](std::string_view data) {
      auto self = w.lock();
      return self ? self->onData(data) : true;
    };
    xfer = http::Start(out->Context(), std::move(o), [self = shared_from_this()](Result<http::Incoming> r) {
      self->onDone(r.ok() ? Error() : r.error());
    });
  }

  // The upstream wants request body bytes (loop, inside the transfer).
  size_t pull(char* buf, size_t n) {
    if (in_off < in_buf.size()) {
      size_t take = std::min(n, in_buf.size() - in_off);
      std::memcpy(buf, in_buf.data() + in_off, take);
      in_off += take;
      return take;
    }
    if (in_eof) return 0;
    in_waiting = true;
    if (!in_reading) {
      in_reading = true;
      in->Read([w = weak_from_this()](const Error& err, std::string_view data) {
        auto self = w.lock();
        if (!self) return;
        self->in_reading = false;
        if (err || data.empty()) {
          self->in_eof = true;
          if (err && self->xfer) self->xfer->Cancel();  // a broken request body fails the exchange
        } else {
          self->in_buf.assign(data);
          self->in_off = 0;
        }
        if (self->in_waiting && self->xfer) {
          self->in_waiting = false;
          self->xfer->Resume();
        }
      });
    }
    return http::kPause;
  }

  // The response (modifyResponse, up to the body).
  void onHead(const http::Incoming& head) {
    got_head = true;
    status = static_cast<int>(head.status);
    std::string base = ExternalBase(fwd.fwd_host, proxy->TargetURL.host, fwd.fwd_proto, proxy->Port);
    std::vector<std::string> tokens;
    for (const auto& [k, v] : head.headers) {
      if (!text::EqualFold(k, "Connection")) continue;
      for (const auto& t : text::Split(v, ',')) {
        auto tok = text::TrimSpace(t);
        if (!tok.empty()) tokens.emplace_back(tok);
      }
    }
    decoded = method != "HEAD" && !head.Header("Content-Encoding").empty();
    for (const auto& [k, v] : head.headers) {
      if (IsHopByHop(k, tokens)) continue;
      if (text::EqualFold(k, "Set-Cookie")) {
        std::string relaxed = RelaxCookie(v);
        if (relaxed != v) note("set_cookie", method + " " + fwd.path + ": relaxed Set-Cookie (removed Secure/HttpOnly where present)");
        reply_headers.emplace_back(k, relaxed);
        continue;
      }
      if (text::EqualFold(k, "Location")) {
        std::string moved = ReplaceURLs(v, proxy->TargetURL, base, proxy->Port);
        if (moved != v) note("location", method + " " + fwd.path + ": Location " + text::Quote(v) + " -> " + text::Quote(moved));
        reply_headers.emplace_back(k, moved);
        continue;
      }
      if (text::EqualFold(k, "Content-Length")) {
        if (!decoded) reply_length = v;
        continue;
      }
      if (decoded && text::EqualFold(k, "Content-Encoding")) continue;
      if (text::EqualFold(k, "Content-Type")) content_type = v;
      reply_headers.emplace_back(k, v);
    }
    rewrite = method != "HEAD" && (content_type.empty() || content_type.find("text/html") != std::string::npos ||
                                   content_type.find("application/json") != std::string::npos);
    if (!rewrite) return sendHead(reply_length);
    // A body to rewrite is held whole: room for what the upstream announced (up to a bound, as
    // an announcement is not a promise) spares the copies of a growing buffer.
    if (reply_length) {
      if (auto n = text::ParseInt(*reply_length); n && *n > 0) held.reserve(std::min<size_t>(*n, kReserveBytes));
    }
  }

  void sendHead(const std::optional<std::string>& length) {
    if (head_out) return;
    head_out = true;
    // Repeated fields (cookies, links) go out as they came.
    for (const auto& [k, v] : reply_headers) out->AddHeader(k, v);
    if (length) out->SetHeader("Content-Length", *length);
    out->WriteHeader(status ? status : 502);
  }

  bool onData(std::string_view piece) {
    if (rewrite) {
      if (held.size() + piece.size() <= kMaxRewriteBytes) {
        held.append(piece);
        return true;
      }
      logger::Warn("kproxy body too large to rewrite, passing it on unchanged",
                   {{"path", fwd.path}, {"content_type", content_type}, {"limit_bytes", static_cast<long long>(kMaxRewriteBytes)}});
      rewrite = false;
      sendHead(reply_length);
      std::string first = std::move(held);
      held.clear();
      first.append(piece);
      return push(first);
    }
    return push(piece);
  }

  // Hands data to the client; false asks the upstream to wait until enough of it went out.
  bool push(std::string_view data) {
    if (data.empty()) return true;
    out->Write(data);
    in_flight += data.size();
    out->Flush([w = weak_from_this(), n = data.size()](bool) {
      auto self = w.lock();
      if (!self) return;
      self->in_flight -= n;
      if (self->out_waiting && self->in_flight < kInFlightBytes) {
        self->out_waiting = false;
        if (self->xfer) self->xfer->Resume();
      }
    });
    if (in_flight >= kInFlightBytes) {
      out_waiting = true;
      return false;
    }
    return true;
  }

  void onDone(const Error& err) {
    if (err) {
      if (!got_head) {
        // The upstream could not be reached (refused, unreachable, TLS, the device binding).
        logger::Debug("kproxy upstream failed", {{"path", fwd.path}, {"error", err}});
        out->WriteHeader(502);
      } else if (rewrite) {
        // A body that could not be read whole goes on as it came.
        sendHead(reply_length);
        out->Write(held);
      }
      out->End();
      proxy->touch();
      return;
    }
    if (rewrite) {
      std::string base = ExternalBase(fwd.fwd_host, proxy->TargetURL.host, fwd.fwd_proto, proxy->Port);
      std::string body = ReplaceURLs(held, proxy->TargetURL, base, proxy->Port);
      if (body != held) {
        note("body", method + " " + fwd.path + ": rewrote embedded URLs in " + content_type + " body (" +
                         std::to_string(held.size()) + " -> " + std::to_string(body.size()) + " bytes)");
      }
      sendHead(std::to_string(body.size()));
      held = std::string();
      out->WriteOwned(std::move(body));
    }
    out->End();
    proxy->touch();
  }
};

// ---- protocol upgrades --------------------------------------------------------------------------

namespace {

// Copies bytes from one stream to the other until either side ends.
template <class From, class To>
void pump(std::shared_ptr<void> keep, From& from, To& to, std::shared_ptr<std::array<char, 16384>> buf,
          std::function<void()> end) {
  from.async_read_some(asio::buffer(*buf), [keep, &from, &to, buf, end](const boost::system::error_code& ec, size_t n) {
    if (ec) return end();
    asio::async_write(to, asio::buffer(buf->data(), n), [keep, &from, &to, buf, end](const boost::system::error_code& wec, size_t) {
      if (wec) return end();
      pump(keep, from, to, buf, end);
    });
  });
}

}  // namespace

struct DynamicProxy::Tunnel : std::enable_shared_from_this<DynamicProxy::Tunnel> {
  std::shared_ptr<DynamicProxy> proxy;
  tcp::socket client;
  tcp::socket upstream{loop::IO()};
  std::optional<asio::ssl::context> tls_ctx;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  std::string head;  // the request as the upstream gets it, with the bytes read after it
  bool ended = false;

  explicit Tunnel(tcp::socket s) : client(std::move(s)) {}

  void End() {
    if (ended) return;
    ended = true;
    boost::system::error_code ec;
    client.close(ec);
    upstream.close(ec);
    proxy->touch();
  }

  void Begin(std::vector<tcp::endpoint> eps) {
    auto self = shared_from_this();
    if (eps.empty()) return fail();
    tcp::endpoint ep = eps.front();
    boost::system::error_code ec;
    upstream.open(ep.protocol(), ec);
    if (!ec && !proxy->Interface.empty()) {
      const std::string& dev = proxy->Interface;
      if (::setsockopt(upstream.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(),
                       static_cast<socklen_t>(dev.size())) != 0) {
        return fail();
      }
    }
    if (ec) return fail();
    upstream.async_connect(ep, [self](const boost::system::error_code& cec) {
      if (cec) return self->fail();
      if (self->proxy->TargetURL.scheme == "https") return self->handshake();
      self->send();
    });
  }

  void handshake() {
    auto self = shared_from_this();
    tls_ctx.emplace(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    if (!proxy->CAFile.empty()) tls_ctx->load_verify_file(proxy->CAFile, ec);
    else tls_ctx->set_default_verify_paths(ec);
    tls_ctx->set_verify_mode(asio::ssl::verify_peer);
    tls.emplace(upstream, *tls_ctx);
    std::string host = proxy->TargetURL.Hostname();
    SSL_set_tlsext_host_name(tls->native_handle(), host.c_str());
    tls->set_verify_callback(asio::ssl::host_name_verification(host));
    tls->async_handshake(asio::ssl::stream_base::client, [self](const boost::system::error_code& hec) {
      if (hec) return self->fail();
      self->send();
    });
  }

  // The upstream could not be reached: the client hears 502 on its own connection.
  void fail() {
    auto self = shared_from_this();
    auto reply = std::make_shared<std::string>("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    asio::async_write(client, asio::buffer(*reply), [self, reply](const boost::system::error_code&, size_t) { self->End(); });
  }

  void send() {
    auto self = shared_from_this();
    auto end = [self] { self->End(); };
    auto relay = [self, end](auto& up) {
      pump(self, self->client, up, std::make_shared<std::array<char, 16384>>(), end);
      pump(self, up, self->client, std::make_shared<std::array<char, 16384>>(), end);
    };
    if (tls) {
      asio::async_write(*tls, asio::buffer(head), [self, relay](const boost::system::error_code& ec, size_t) {
        if (ec) return self->End();
        relay(*self->tls);
      });
    } else {
      asio::async_write(upstream, asio::buffer(head), [self, relay](const boost::system::error_code& ec, size_t) {
        if (ec) return self->End();
        relay(self->upstream);
      });
    }
  }
};

// ---- the proxy ----------------------------------------------------------------------------------

Result<std::shared_ptr<DynamicProxy>> NewDynamicProxy(std::string_view upstream, std::string iface, Duration ttl) {
  auto target = ParseTarget(upstream);
  if (!target) return target.error();
  std::shared_ptr<DynamicProxy> p(new DynamicProxy());
  p->TargetURL = std::move(*target);
  p->Interface = std::move(iface);
  p->TTL = ttl;
  return p;
}

DynamicProxy::~DynamicProxy() {
  // Ending a server touches its sockets, which live on the loop; the last reference may go on
  // any thread, one that holds a lock the loop needs included, so the end is the loop's own work
  // and nothing here waits for it. The server's handler no longer reaches this object.
  if (!server_) return;
  if (loop::OnLoop()) {
    server_.reset();
    return;
  }
  loop::Post([server = std::shared_ptr<http::Server>(std::move(server_))] {});
}

void DynamicProxy::logRewrite(const std::string& kind, const std::string& message) {
  if (RewriteLog) RewriteLog(kind, message);
}

void DynamicProxy::touch() {
  TimeSource& t = Time ? *Time : SystemTime();
  last_use_ = t.Now().time_since_epoch().count();
}

Error DynamicProxy::Start() {
  std::weak_ptr<DynamicProxy> weak = weak_from_this();
  // Owned by the router, not by this object: the server may outlive it by a loop step.
  auto handler = std::make_shared<http::Handler>([weak](http::Request& r, http::ResponseWriter& w) {
    if (auto self = weak.lock()) {
      self->serve(r, w);
      return;
    }
    w.WriteHeader(502);
  });
  std::string addr = BindAddr.empty() ? ":0" : BindAddr;
  http::Options opts;
  opts.time = Time;
  // Requests of any size stream through; the head bound stays.
  opts.limits.max_body_bytes = SIZE_MAX;
  // A listener that fails ends the proxy with its error; a close after it changes nothing more.
  opts.serve_failed = [weak](const Error& err) {
    if (auto self = weak.lock()) {
      self->finish(err);
      self->Close();
    }
  };
  auto server = std::make_unique<http::Server>(
      addr, [handler](const http::Request&) { return http::Dispatch{handler.get(), true, true}; }, opts);
  if (Error err = server->Listen()) return err;
  std::lock_guard l(mu_);
  server_ = std::move(server);
  Port = server_->Port();
  started_ = true;
  touch();
  if (TTL > Duration::zero()) armMonitor();
  return Error();
}

void DynamicProxy::armMonitor() {
  TimeSource& t = Time ? *Time : SystemTime();
  if (!monitor_) monitor_ = t.NewTimer();
  Duration tick = std::max<Duration>(TTL / 2, std::chrono::milliseconds(1));
  monitor_->ArmAfter(tick, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    TimeSource& clock = self->Time ? *self->Time : SystemTime();
    Duration idle = clock.Now().time_since_epoch() - Duration(self->last_use_.load());
    {
      std::lock_guard l(self->mu_);
      if (self->closed_) return;
    }
    if (idle >= self->TTL) {
      self->Close();
      return;
    }
    self->armMonitor();
  });
}

Error DynamicProxy::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return Error();
    closed_ = true;
    if (monitor_) monitor_->Cancel();
    if (!started_) return Error();
  }
  // Stopping waits for nothing: every connection and the requests on them end now. The stop
  // runs on the loop, where the idle monitor takes mu_: it is not held meanwhile. server_ is
  // set once by Start and kept until this object ends, so the pointer stays good.
  http::Server* server = nullptr;
  {
    std::lock_guard l(mu_);
    server = server_.get();
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  if (server) server->Shutdown(ctx);
  finish(Error());
  return Error();
}

void DynamicProxy::finish(const Error& err) {
  std::function<void(const Error&)> done;
  {
    std::lock_guard l(mu_);
    if (ended_) return;
    ended_ = true;
    end_err_ = err;
    done = std::move(done_);
  }
  if (done) loop::Post([done, err] { done(err); });
}

void DynamicProxy::WhenDone(std::function<void(const Error&)> fn) {
  Error err;
  {
    std::lock_guard l(mu_);
    if (!ended_) {
      done_ = std::move(fn);
      return;
    }
    err = end_err_;
  }
  loop::Post([fn = std::move(fn), err] { fn(err); });
}

void DynamicProxy::serve(http::Request& r, http::ResponseWriter& w) {
  touch();
  auto self = shared_from_this();
  auto tokens = connectionTokens(r.fields);
  if (!r.Header("Upgrade").empty() && hasToken(tokens, "upgrade")) {
    Forwarded f = direct(r, TargetURL, [this](const std::string& k, const std::string& m) { logRewrite(k, m); });
    auto taken = http::TakeConnection(w);
    if (!taken) {
      w.WriteHeader(502);
      return;
    }
    auto t = std::make_shared<Tunnel>(std::move(taken->socket));
    t->proxy = self;
    t->head = r.method + " " + f.target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : f.headers) t->head += k + ": " + v + "\r\n";
    t->head += "Connection: Upgrade\r\nUpgrade: " + r.Header("Upgrade") + "\r\n\r\n" + taken->buffered;
    // The name is looked up on the pool: a look-up may wait on the network.
    std::string host = TargetURL.Hostname();
    std::string port = targetPort(TargetURL);
    loop::Blocking([t, host, port] {
      asio::io_context resolver_io;
      tcp::resolver resolver(resolver_io);
      boost::system::error_code ec;
      auto results = resolver.resolve(host, port, ec);
      std::vector<tcp::endpoint> eps;
      if (!ec) {
        for (const auto& e : results) eps.push_back(e.endpoint());
      }
      loop::Post([t, eps] { t->Begin(eps); });
    });
    return;
  }
  auto x = std::make_shared<Exchange>();
  x->proxy = self;
  x->out = w.Detach();
  x->Begin(r);
}

}  // namespace kavro::proxy
