#include "proxy/proxy.h"

#include <sys/socket.h>

#ifdef KAVRO_HAVE_MALLOC_TRIM
#endif

#include <array>
#include <cstring>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <zlib.h>

#include "core/init.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "logger/logger.h"
#include "proxy/upstream.h"

namespace kavro::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The most room taken ahead for a body to rewrite on the strength of its Content-Length.
constexpr size_t kReserveBytes = 1 << 20;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Client connections one proxy serves at once: a browser opens six or so to one device, a few
// tabs a few times that; the port needs no token, so a sender cannot hold more.
constexpr size_t kMaxClientConnections = 64;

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

// note_upstream: whether the "upstream" note, made for every request, is wanted.
Forwarded direct(const http::Request& r, const Target& t, const std::function<void(const std::string&, const std::string&)>& note,
                 bool note_upstream) {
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
  if (note_upstream) note("upstream", r.method + " " + f.path + ": request Host rewritten to upstream " + text::Quote(t.host) + " (was " +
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

namespace {

// The size of one read from the upstream and of one piece of decoded body.
constexpr size_t kPieceBytes = 64 << 10;
// The most a reply head from the upstream may take.
constexpr uint32_t kMaxReplyHead = 64 << 10;
constexpr auto kTLSTimeout = std::chrono::seconds(10);

// What the bodies held for rewriting take, all proxies and requests together: a router has a
// few tens of megabytes. A body that does not fit streams on unchanged.
constexpr size_t kHeldBudget = kMaxRewriteBytes;
std::atomic<size_t> g_held{0};  // written on the loop only
std::atomic<uint64_t> g_decoded{0};  // written on the loop only

bool idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// A content coding the proxy decodes itself (zlib's gzip and zlib streams).
bool decodable(std::string_view coding) {
  auto c = text::TrimSpace(coding);
  return text::EqualFold(c, "gzip") || text::EqualFold(c, "x-gzip") || text::EqualFold(c, "deflate");
}

std::string errText(const boost::system::error_code& ec) { return text::ToLower(ec.message()); }

// A reply body left where it lies, in the connection's read buffer: the parser (not eager)
// hands over at most one stretch of it per put, which the exchange passes on before it lets the
// buffer go.
struct ViewBody {
  struct value_type {
    std::string_view data;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : b_(b) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      auto b = *asio::buffer_sequence_begin(buffers);
      if (!b_.data.empty() || asio::buffer_size(buffers) != b.size()) {
        // One stretch at a time; the parser offers the rest again.
        ec = bhttp::error::need_buffer;
        return 0;
      }
      ec = {};
      b_.data = std::string_view(static_cast<const char*>(b.data()), b.size());
      return b.size();
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& b_;
  };
};

// How much of a held body one turn of the loop rewrites: others are served between the turns.
constexpr size_t kRewriteSlice = 256 << 10;

}  // namespace

size_t HeldBodyBytes() { return g_held.load(std::memory_order_relaxed); }

uint64_t DecodedBodyBytes() { return g_decoded.load(std::memory_order_relaxed); }

struct DynamicProxy::Exchange : std::enable_shared_from_this<DynamicProxy::Exchange> {
  std::shared_ptr<DynamicProxy> proxy;
  std::shared_ptr<http::ResponseStream> out;
  std::shared_ptr<http::BodyReader> in;
  std::string method;
  Forwarded fwd;
  bool has_body = false;
  // Where the connection goes: the upstream itself, or the proxy the environment names for it.
  std::string dial_host, dial_port, pool_key;
  bool via_proxy = false;
  std::optional<http::ProxyTarget> tunnel_via;  // the proxy an https device is reached through
  std::string proxy_auth;
  std::unique_ptr<Timer> head_timer;  // from the request's end to the reply head
  bool retried = false;
  bool ended = false;
  bool waited = false;  // the connection has been waited on for the reply head
  std::shared_ptr<Dialing> dialing;
  std::unique_ptr<UpstreamConn> conn;
  std::unique_ptr<UpstreamConn> spent;  // the connection given up on (a retry, a failure)
  bhttp::request<bhttp::buffer_body> req;
  std::optional<bhttp::request_serializer<bhttp::buffer_body>> sr;
  std::optional<bhttp::response_parser<ViewBody>> parser;
  size_t in_use = 0;  // bytes of the connection's buffer the piece on its way still lies in
  std::string decoded_piece;
  std::string in_piece;  // one piece of the request body on its way up
  // The reply on its way down.
  bool got_head = false, head_out = false, rewrite = false, decoding = false, inflate_end = false;
  int status = 0;
  std::string content_type;
  http::HeaderList reply_headers;
  std::optional<std::string> reply_length;
  std::string held;
  std::string handed;  // what was held, on its way to the client
  size_t charged = 0;  // held's room, counted against the budget
  size_t announced = 0;  // the body's Content-Length when it is held; 0: none
  z_stream z{};
  bool z_open = false;
  std::optional<URLReplacer> replacer;  // the held body's rewrite under way, in held

  ~Exchange() {
    if (z_open) inflateEnd(&z);
    release();
  }

  // Room for want bytes of held body within the budget, taken ahead in doubling steps; false
  // when it does not fit.
  bool hold(size_t want) {
    size_t others = g_held - charged;
    if (want > kMaxRewriteBytes || others + want > kHeldBudget) return false;
    if (want > held.capacity()) {
      // Doubling, but never past the length the upstream announced while the body keeps to it:
      // room past the body's end would cost the budget and hold no byte.
      size_t most = announced > 0 && want <= announced ? std::min(announced, kMaxRewriteBytes) : kMaxRewriteBytes;
      size_t room = std::max(want, std::min(held.capacity() * 2, most));
      // Exactly that room: a string's own reserve may take twice what it had instead, past
      // the budget.
      std::string bigger;
      bigger.reserve(std::min(room, kHeldBudget - others));
      bigger.append(held);
      held.swap(bigger);
    }
    g_held = others + held.capacity();
    charged = held.capacity();
    return true;
  }

  // Hands the held body's memory back, to the budget and to the system.
  void release() {
    bool large = charged > kReserveBytes;
    held = std::string();
    g_held -= charged;
    charged = 0;
    if (large) GiveBackFreeMemory();
  }

  // Gives data (the held body, or what it became) to the client's connection without a copy,
  // chunked replies included: the exchange keeps it where it lies until it has gone out, counted
  // against the budget in place of what was held (a client that does not read keeps it in
  // memory), and frees it then.
  void handOver(std::string data) {
    held = std::string();
    handed = std::move(data);
    g_held = g_held - charged + handed.capacity();
    charged = handed.capacity();
    out->WriteBorrowed(handed, [self = shared_from_this()](bool) {
      self->handed = std::string();
      self->release();
    });
  }

  void note(const std::string& kind, const std::string& msg) { proxy->logRewrite(kind, msg); }

  void Begin(http::Request& r) {
    method = r.method;
    in = r.body_reader;
    fwd = direct(r, proxy->TargetURL, [this](const std::string& k, const std::string& m) { note(k, m); },
                 proxy->wantsNote("upstream"));
    has_body = ((fwd.length && *fwd.length > 0) || fwd.chunked) && in;
    // A client that goes away ends its exchange and the upstream connection with it.
    out->Context()->OnDone([w = weak_from_this()] {
      loop::Post([w] {
        if (auto self = w.lock()) self->clientGone();
      });
    });
    std::string host = proxy->TargetURL.Hostname();
    std::string port = targetPort(proxy->TargetURL);
    bool secure = proxy->TargetURL.scheme == "https";
    auto via = proxy->upstreamProxy(secure);
    if (!via) return fail(via.error());
    dial_host = host;
    dial_port = port;
    pool_key = http::JoinHostPort(host, port);
    if (*via && secure) {
      // TLS with the device itself, through a tunnel of the proxy.
      tunnel_via = **via;
      pool_key += " via " + (*via)->Authority();
    } else if (*via) {
      // A plain request goes to the proxy whole, its target in absolute form.
      via_proxy = true;
      dial_host = (*via)->host;
      dial_port = (*via)->port;
      proxy_auth = (*via)->Credentials();
      pool_key = "via " + (*via)->Authority();
    }
    buildRequest();
    if ((conn = proxy->pool_->Take(pool_key))) return send();
    dial();
  }

  void buildRequest() {
    req.method_string(method);
    req.target(via_proxy ? fwd.url : fwd.target);
    req.version(11);
    for (const auto& [k, v] : fwd.headers) req.insert(k, v);
    if (method != "HEAD") req.set(bhttp::field::accept_encoding, "gzip");
    if (!proxy_auth.empty()) req.set(bhttp::field::proxy_authorization, proxy_auth);
    if (has_body && fwd.chunked) req.chunked(true);
    else if (has_body) req.content_length(static_cast<uint64_t>(*fwd.length));
  }

  void dial() {
    DialSpec spec;
    spec.host = dial_host;
    spec.port = dial_port;
    spec.iface = proxy->Interface;
    spec.connect_timeout = kConnectTimeout;
    spec.via = tunnel_via;
    // The dial holds the exchange until it has ended one way or the other.
    dialing = Dial(spec, [self = shared_from_this()](Result<std::unique_ptr<UpstreamConn>> c) {
      if (self->ended) return;
      self->dialing.reset();
      if (!c) return self->fail(c.error());
      self->conn = std::move(*c);
      if (self->proxy->TargetURL.scheme == "https") return self->handshake();
      self->send();
    });
  }

  // TLS with the upstream, its certificate verified for its name, within its own limit.
  void handshake() {
    auto ctx = proxy->tlsContext();
    if (!ctx) return fail(ctx.error());
    StartTLS(*conn, **ctx, proxy->TargetURL.Hostname(), kTLSTimeout, [self = shared_from_this()](const Error& err) {
      if (self->ended) return;
      if (err) return self->fail(err);
      self->send();
    });
  }

  // The request head, then its body piece by piece as the client sends it.
  void send() {
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = has_body;
    sr.emplace(req);
    if (!has_body) return finishRequest();
    conn->With([&](auto& s) { bhttp::async_write_header(s, *sr, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      if (self->ended) return;
      if (ec) return self->upstreamFailed(ec);
      self->sendBody();
    }); });
  }

  void sendBody() {
    in->Read([self = shared_from_this()](const Error& err, std::string_view data) {
      if (self->ended) return;
      if (err) return self->clientGone();  // a broken request body fails the exchange
      self->in_piece.assign(data);
      auto& body = self->req.body();
      body.data = self->in_piece.empty() ? nullptr : self->in_piece.data();
      body.size = self->in_piece.size();
      body.more = !data.empty();
      self->conn->With([&](auto& s) {
        bhttp::async_write(s, *self->sr, [self](boost::system::error_code ec, size_t) {
          if (self->ended) return;
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) return self->upstreamFailed(ec);
          if (self->sr->is_done()) return self->readHead();
          self->sendBody();
        });
      });
    });
  }

  // A request without a body: its head and the serializer's end, in one write.
  void finishRequest() {
    conn->With([&](auto& s) {
      bhttp::async_write(s, *sr, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (self->ended) return;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return self->upstreamFailed(ec);
        self->readHead();
      });
    });
  }

  void readHead() {
    if (!head_timer) {
      // Interim replies do not restart it.
      head_timer = proxy->clock().NewTimer();
      head_timer->ArmAfter(proxy->HeadTimeout, [w = weak_from_this()] {
        if (auto self = w.lock(); self && !self->got_head) {
          self->fail(Error::New("upstream: timed out awaiting the reply head"));
        }
      });
    }
    parser.emplace();
    // The reply is read a piece at a time into the connection's buffer (the parser takes the
    // body from there): without room ahead each read would take 512 bytes. The room goes when
    // the connection is kept idle.
    if (conn->buf.capacity() < kPieceBytes) conn->buf.reserve(kPieceBytes);
    parser->header_limit(kMaxReplyHead);
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    parser->eager(false);
    if (method == "HEAD") parser->skip(true);
    if (!conn->tls && conn->buf.size() == 0 && !waited) {
      // The reply is not there yet when the request has just gone: waited for, the read finds
      // it at once instead of finding nothing first.
      waited = true;
      return conn->sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->ended) return;
        if (ec) return self->upstreamFailed(ec);
        self->readHead();
      });
    }
    waited = false;
    conn->With([&](auto& s) {
      bhttp::async_read_header(s, conn->buf, *parser, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (self->ended) return;
        if (ec) return self->upstreamFailed(ec);
        unsigned code = self->parser->get().result_int();
        if (code >= 100 && code < 200) {
          // An interim reply (100 Continue, 103 Early Hints); a switch was not asked for.
          if (code == 101) return self->fail(Error::New("upstream switched protocols on a plain request"));
          return self->readHead();
        }
        self->onHead();
      });
    });
  }

  // The connection broke before the reply head was whole. A kept connection that the upstream
  // closed before answering anything is tried once more on a fresh one, when the request may be
  // repeated and has no body that went up already.
  void upstreamFailed(const boost::system::error_code& ec) {
    bool nothing_back = !parser || !parser->got_some();
    if (!got_head && conn && conn->reused && nothing_back && !retried && !has_body && idempotent(method)) {
      retried = true;
      dropConn();
      head_timer.reset();
      parser.reset();
      return dial();
    }
    if (!got_head) return fail(Error::New("upstream: " + errText(ec)));
    truncated();
  }

  // The upstream could not be reached or gave no usable head: the client hears 502.
  void fail(const Error& err) {
    if (ended) return;
    ended = true;
    dropConn();
    logger::Debug("kproxy upstream failed", {{"path", fwd.path}, {"error", err}});
    out->WriteHeader(502);
    out->End();
    proxy->touch();
  }

  // The response (modifyResponse, up to the body).
  void onHead() {
    got_head = true;
    head_timer->Cancel();
    const auto& head = parser->get();
    status = static_cast<int>(head.result_int());
    std::string base = ExternalBase(fwd.fwd_host, proxy->TargetURL.host, fwd.fwd_proto, proxy->Port);
    std::vector<std::string> tokens;
    std::string coding;
    for (const auto& f : head) {
      if (text::EqualFold(f.name_string(), "Content-Encoding")) coding = std::string(f.value());
      if (!text::EqualFold(f.name_string(), "Connection")) continue;
      for (const auto& t : text::Split(std::string(f.value()), ',')) {
        auto tok = text::TrimSpace(t);
        if (!tok.empty()) tokens.emplace_back(tok);
      }
    }
    decoding = method != "HEAD" && !coding.empty() && decodable(coding) && !parser->is_done();
    bool encoded = !coding.empty() && !decoding;
    for (const auto& f : head) {
      std::string k(f.name_string()), v(f.value());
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
        if (!decoding) reply_length = v;
        continue;
      }
      if (decoding && text::EqualFold(k, "Content-Encoding")) continue;
      if (text::EqualFold(k, "Content-Type")) content_type = v;
      reply_headers.emplace_back(k, v);
    }
    if (decoding) {
      if (inflateInit2(&z, 15 + 32) != Z_OK) return fail(Error::New("inflate: cannot start"));
      z_open = true;
    }
    // A body still in a coding the proxy does not read passes as it is.
    rewrite = method != "HEAD" && !encoded &&
              (content_type.empty() || content_type.find("text/html") != std::string::npos ||
               content_type.find("application/json") != std::string::npos);
    if (!rewrite) sendHead(reply_length);
    else if (reply_length) {
      // A body to rewrite is held whole: room for what the upstream announced (up to a bound,
      // as an announcement is not a promise) spares the copies of a growing buffer.
      if (auto n = text::ParseInt(*reply_length); n && *n > 0) {
        announced = static_cast<size_t>(*n);
        hold(std::min<size_t>(*n, kReserveBytes));
      }
    }
    if (parser->is_done()) return complete();
    readBody();
  }

  void sendHead(const std::optional<std::string>& length) {
    if (head_out) return;
    head_out = true;
    // Repeated fields (cookies, links) go out as they came.
    for (const auto& [k, v] : reply_headers) out->AddHeader(k, v);
    if (length) out->SetHeader("Content-Length", *length);
    out->WriteHeader(status ? status : 502);
  }

  // The body as the parser finds it in the connection's buffer, one stretch at a time, passed
  // on from there; the buffer is read into again once the stretch has gone out.
  void readBody() {
    auto& buf = conn->buf;
    while (buf.size() > 0) {
      parser->get().body().data = {};
      beast::error_code ec;
      size_t used = parser->put(buf.data(), ec);
      std::string_view data = parser->get().body().data;
      if (ec == bhttp::error::need_more || (!ec && used == 0 && data.empty())) {
        buf.consume(used);
        break;
      }
      if (ec) return truncated();  // a broken chunk
      if (!data.empty()) {
        in_use = used;
        return take(data);
      }
      buf.consume(used);
      if (parser->is_done()) return complete();
    }
    if (parser->is_done()) return complete();
    // A piece's worth of bytes that carry no body is no chunk head or trailer the proxy reads.
    if (buf.size() >= kPieceBytes) return truncated();
    // Room for a piece; what a partial chunk head left moves to the front.
    size_t room = buf.capacity() - buf.size();
    auto space = buf.prepare(room >= 4096 ? room : kPieceBytes);
    conn->With([&](auto& s) {
      s.async_read_some(space, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        if (self->ended) return;
        self->conn->buf.commit(n);
        if (ec == asio::error::eof && n == 0) {
          // A body that runs to the connection's end is whole there; any other is cut short.
          beast::error_code eec;
          self->parser->put_eof(eec);
          if (eec) return self->truncated();
          return self->complete();
        }
        if (ec && n == 0) return self->truncated();
        self->readBody();
      });
    });
  }

  // Bytes of the body as the upstream sent them.
  void take(std::string_view data) {
    if (!decoding) return emit(data, [self = shared_from_this()] { self->afterPiece(); });
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    inflateStep();
  }

  // Decodes what is left of the last read, one piece at a time.
  void inflateStep() {
    if (ended) return;
    if (inflate_end || z.avail_in == 0) return afterPiece();
    decoded_piece.resize(kPieceBytes);
    z.next_out = reinterpret_cast<Bytef*>(decoded_piece.data());
    z.avail_out = static_cast<uInt>(decoded_piece.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t n = decoded_piece.size() - z.avail_out;
    if (rc == Z_STREAM_END) inflate_end = true;
    else if (rc != Z_OK && !(rc == Z_BUF_ERROR && n == 0)) return truncated();
    if (n == 0) return afterPiece();
    emit(std::string_view(decoded_piece.data(), n), [self = shared_from_this()] {
      // A body held for rewriting takes no turn of the client's: the loop serves others between
      // its pieces.
      if (self->rewrite) return loop::Post([self] { self->inflateStep(); });
      self->inflateStep();
    });
    // Counted once the piece is held or on its way to the client.
    g_decoded.store(g_decoded.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // The piece has gone on: the buffer it lay in is free.
  void afterPiece() {
    if (ended) return;
    conn->buf.consume(in_use);
    in_use = 0;
    if (parser->is_done()) return complete();
    readBody();
  }

  // Passes a piece of the reply on (or holds it for the rewrite); next runs once it is out.
  void emit(std::string_view data, std::function<void()> next) {
    if (data.empty()) return next();
    if (rewrite) {
      if (hold(held.size() + data.size())) {
        held.append(data);
        return next();
      }
      logger::Warn("kproxy body too large to rewrite, passing it on unchanged",
                   {{"path", fwd.path}, {"content_type", content_type}, {"limit_bytes", static_cast<long long>(kMaxRewriteBytes)}});
      rewrite = false;
      sendHead(reply_length);
      // Handed over as it is: no copy of what was held.
      handOver(std::move(held));
    }
    // Straight from where it lies; the exchange keeps it so until it has gone out.
    out->WriteBorrowed(data, [self = shared_from_this(), next = std::move(next)](bool ok) {
      if (self->ended) return;
      if (!ok) return self->clientGone();
      next();
    });
  }

  // The reply came whole.
  void complete() {
    if (ended) return;
    if (decoding && !inflate_end) return truncated();
    ended = true;
    // The connection carries the next request when the reply left it in step.
    if (parser->keep_alive() && !parser->need_eof() && conn->buf.size() == 0) {
      proxy->pool_->Put(pool_key, std::move(conn));
    } else {
      dropConn();
    }
    if (rewrite) {
      std::string base = ExternalBase(fwd.fwd_host, proxy->TargetURL.host, fwd.fwd_proto, proxy->Port);
      replacer.emplace(held, proxy->TargetURL, base, proxy->Port);
      return rewriteStep();
    }
    out->End();
    proxy->touch();
  }

  // The held body rewritten where it lies, a slice per turn of the loop, then sent whole with its
  // length.
  void rewriteStep() {
    bool done = replacer->Step(kRewriteSlice);
    // Links longer than the device's may have made the body's room grow.
    g_held = g_held - charged + held.capacity();
    charged = held.capacity();
    if (!done) return loop::Post([self = shared_from_this()] { self->rewriteStep(); });
    if (replacer->Changed()) {
      note("body", method + " " + fwd.path + ": rewrote embedded URLs in " + content_type + " body (" +
                       std::to_string(replacer->OriginalSize()) + " -> " + std::to_string(held.size()) + " bytes)");
    }
    replacer.reset();
    sendHead(std::to_string(held.size()));
    handOver(std::move(held));
    out->End();
    proxy->touch();
  }

  // The body broke mid-way: what arrived goes on unchanged, and the client's connection ends
  // without the reply's end, so that it never looks whole.
  void truncated() {
    if (ended) return;
    ended = true;
    dropConn();
    if (!head_out) {
      sendHead(reply_length);
      handOver(std::move(held));
    }
    out->Abort();
    proxy->touch();
  }

  // The client went away (or the proxy closed): nothing more is sent either way. A request that
  // never had its reply does not count as use.
  void clientGone() {
    if (ended) return;
    ended = true;
    if (dialing) dialing->Cancel();
    dropConn();
    out->Abort();
  }

  void dropConn() {
    if (head_timer) head_timer->Cancel();
    if (!conn) return;
    boost::system::error_code ec;
    conn->sock.shutdown(tcp::socket::shutdown_both, ec);
    conn->sock.close(ec);
    // Operations on it end with it; their handlers hold the exchange, and so the connection.
    spent = std::move(conn);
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
  std::unique_ptr<UpstreamConn> conn;  // dialled as every upstream connection is
  std::shared_ptr<Dialing> dialing;
  std::string head;  // the request as the upstream gets it, with the bytes read after it
  std::unique_ptr<Timer> head_timer;
  bool answered = false;  // the device has sent something back
  bool failing = false;   // the client is being told 502
  bool ended = false;

  explicit Tunnel(tcp::socket s) : client(std::move(s)) {}

  void End() {
    if (ended) return;
    ended = true;
    if (head_timer) head_timer->Cancel();
    if (dialing) dialing->Cancel();
    boost::system::error_code ec;
    client.close(ec);
    if (conn) conn->sock.close(ec);
    proxy->touch();
  }

  void Begin() {
    DialSpec spec;
    spec.host = proxy->TargetURL.Hostname();
    spec.port = targetPort(proxy->TargetURL);
    spec.iface = proxy->Interface;
    spec.connect_timeout = kConnectTimeout;
    // An upgraded connection is no request a proxy could forward: it goes through a tunnel.
    auto via = proxy->upstreamProxy(proxy->TargetURL.scheme == "https");
    if (!via) return fail();
    spec.via = *via;
    dialing = Dial(spec, [self = shared_from_this()](Result<std::unique_ptr<UpstreamConn>> c) {
      self->dialing.reset();
      if (self->ended) return;
      if (!c) return self->fail();
      self->conn = std::move(*c);
      if (self->proxy->TargetURL.scheme == "https") return self->handshake();
      self->send();
    });
  }

  void handshake() {
    auto ctx = proxy->tlsContext();
    if (!ctx) return fail();
    StartTLS(*conn, **ctx, proxy->TargetURL.Hostname(), kTLSTimeout, [self = shared_from_this()](const Error& err) {
      if (self->ended) return;
      if (err) return self->fail();
      self->send();
    });
  }

  // The upstream could not be reached: the client hears 502 on its own connection.
  void fail() {
    if (ended || failing) return;
    failing = true;
    if (head_timer) head_timer->Cancel();
    if (dialing) dialing->Cancel();
    boost::system::error_code ec;
    if (conn) conn->sock.close(ec);
    auto self = shared_from_this();
    auto reply = std::make_shared<std::string>("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    asio::async_write(client, asio::buffer(*reply), [self, reply](const boost::system::error_code&, size_t) { self->End(); });
  }

  // The request goes up; once the device begins its answer, bytes are relayed both ways. A device
  // that does not answer within the head limit gets the client a 502.
  void send() {
    auto self = shared_from_this();
    auto end = [self] { self->End(); };
    conn->With([&](auto& up) {
      asio::async_write(up, asio::buffer(head), [self, end, &up](const boost::system::error_code& ec, size_t) {
        if (self->ended) return;
        if (ec) return self->fail();
        self->head_timer = self->proxy->clock().NewTimer();
        self->head_timer->ArmAfter(self->proxy->HeadTimeout, [w = std::weak_ptr<Tunnel>(self)] {
          if (auto t = w.lock(); t && !t->answered) t->fail();
        });
        pump(self, self->client, up, std::make_shared<std::array<char, 16384>>(), end);
        auto buf = std::make_shared<std::array<char, 16384>>();
        up.async_read_some(asio::buffer(*buf), [self, end, &up, buf](const boost::system::error_code& rec, size_t n) {
          if (self->ended || self->failing) return;
          self->answered = true;
          self->head_timer->Cancel();
          if (rec) return self->fail();  // closed without a word
          asio::async_write(self->client, asio::buffer(buf->data(), n), [self, end, &up, buf](const boost::system::error_code& wec, size_t) {
            if (wec) return end();
            pump(self, up, self->client, buf, end);
          });
        });
      });
    });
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
  p->pool_ = std::make_unique<ConnPool>();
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
  loop::Post([server = std::move(server_)] {});
}

Result<std::optional<http::ProxyTarget>> DynamicProxy::upstreamProxy(bool secure) {
  auto& rule = proxy_rule_[secure ? 1 : 0];
  if (!rule) rule = http::ProxyFor(secure, TargetURL.Hostname(), targetPort(TargetURL), Getenv ? Getenv : http::ProcessEnv());
  return *rule;
}

Result<std::shared_ptr<asio::ssl::context>> DynamicProxy::tlsContext() {
  if (tls_ctx_) return tls_ctx_;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!CAFile.empty()) ctx->load_verify_file(CAFile, ec);
  else ctx->set_default_verify_paths(ec);
  if (ec) return Error::New("tls: trusted certificates: " + text::ToLower(ec.message()));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  tls_ctx_ = ctx;
  return ctx;
}

void DynamicProxy::logRewrite(const std::string& kind, const std::string& message) {
  if (RewriteLog) RewriteLog(kind, message);
}

void DynamicProxy::touch() {
  TimeSource& t = Time ? *Time : SystemTime();
  last_use_ = t.Now().time_since_epoch().count();
}

void DynamicProxy::Start(std::function<void(Error)> done) {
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
  opts.limits.max_connections = kMaxClientConnections;
  auto server = std::make_shared<http::Server>(
      addr, [handler](const http::Request&) { return http::Dispatch{handler.get(), true, true}; }, opts);
  {
    std::lock_guard l(mu_);
    if (closed_) {
      loop::Post([done = std::move(done)] { done(Error::New("proxy closed before listening")); });
      return;
    }
    // Kept from here on: a Close while the server is still opening its listener stops it.
    server_ = server;
  }
  server->Listen([weak, done = std::move(done)](Error err) {
    auto self = weak.lock();
    if (!self && !err) err = Error::New("proxy closed before listening");
    if (err) return done(err);
    bool closed;
    {
      std::lock_guard l(self->mu_);
      closed = self->closed_;
      if (!closed) self->Port = self->server_->Port();
    }
    if (closed) return done(Error::New("proxy closed before listening"));
    self->touch();
    if (self->TTL > Duration::zero()) self->armMonitor();
    done(Error());
  });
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
    if (!server_) return Error();
  }
  // Stopping waits for nothing: every connection and the requests on them end now. The stop
  // runs on the loop, where the idle monitor takes mu_: it is not held meanwhile. server_ is
  // set once by Start and kept until this object ends, so the pointer stays good. A server
  // still opening its listener never listens.
  http::Server* server = nullptr;
  {
    std::lock_guard l(mu_);
    server = server_.get();
  }
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  if (server) server->Shutdown(ctx, [](Error) {});
  // Kept upstream connections and tunnels go with the proxy.
  loop::Post([self = shared_from_this()] {
    self->pool_->Clear();
    for (auto& w : self->tunnels_) {
      if (auto t = w.lock()) t->End();
    }
    self->tunnels_.clear();
  });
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
    Forwarded f = direct(r, TargetURL, [this](const std::string& k, const std::string& m) { logRewrite(k, m); },
                         wantsNote("upstream"));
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
    std::erase_if(tunnels_, [](const std::weak_ptr<Tunnel>& w) { return w.expired(); });
    tunnels_.push_back(t);
    t->Begin();
    return;
  }
  auto x = std::make_shared<Exchange>();
  x->proxy = self;
  x->out = w.Detach();
  x->Begin(r);
}

}  // namespace kavro::proxy
