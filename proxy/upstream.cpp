#include "proxy/upstream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/loop.h"
#include "net/resolve.h"
#include "core/text.h"
#include "http/proxy.h"

namespace kavro::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

UpstreamConn::UpstreamConn() : sock(loop::IO()) {}

void StartTLS(UpstreamConn& c, asio::ssl::context& ctx, const std::string& host, Duration limit,
              std::function<void(const Error&)> done) {
  c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.sock, ctx);
  SSL_set_tlsext_host_name(c.tls->native_handle(), host.c_str());
  c.tls->set_verify_callback(asio::ssl::host_name_verification(host));
  struct Limit {
    std::unique_ptr<Timer> timer = SystemTime().NewTimer();
    bool passed = false;
  };
  auto lim = std::make_shared<Limit>();
  // Past the limit the socket closes, which ends the handshake with an error of its own.
  lim->timer->ArmAfter(limit, [&c, w = std::weak_ptr<Limit>(lim)] {
    auto l = w.lock();
    if (!l) return;
    l->passed = true;
    boost::system::error_code ec;
    c.sock.close(ec);
  });
  c.tls->async_handshake(asio::ssl::stream_base::client,
                         [lim, done = std::move(done)](const boost::system::error_code& ec) {
                           lim->timer->Cancel();
                           if (lim->passed) return done(Error::New("tls handshake: timed out"));
                           if (ec) return done(Error::New("tls handshake: " + text::ToLower(ec.message())));
                           done(Error());
                         });
}

namespace {

// A quiet kept connection: nothing to read, not closed by the other side.
bool quiet(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class DialOp final : public Dialing, public std::enable_shared_from_this<DialOp> {
 public:
  DialOp(DialSpec spec, DialDone done) : spec_(std::move(spec)), done_(std::move(done)) {}
  ~DialOp() override { stop_lookup_(); }

  void Begin() {
    deadline_ = Clock::now() + spec_.connect_timeout;
    timer_ = SystemTime().NewTimer();
    timer_->Arm(deadline_, [w = weak_from_this()] {
      if (auto self = w.lock()) self->finish(Error::Wrap("dial tcp " + self->where(), ErrDeadlineExceeded()));
    });
    const std::string& host = spec_.via ? spec_.via->host : spec_.host;
    const std::string& port = spec_.via ? spec_.via->port : spec_.port;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      eps_.emplace_back(addr, portNumber(port));
      return next();
    }
    // A name: looked up on the pool; the outcome comes back on the loop.
    auto [lookup_ctx, stop_lookup] = WithCancel(Background());
    stop_lookup_ = stop_lookup;
    net::Resolve(lookup_ctx, host, port, [self = shared_from_this()](const boost::system::error_code& rec, net::Endpoints eps) {
      self->stop_lookup_();
      if (self->ended_) return;
      self->eps_ = std::move(eps);
      if (self->eps_.empty()) {
        std::string why = rec ? rec.message() : "no such host";
        const std::string& name = self->spec_.via ? self->spec_.via->host : self->spec_.host;
        return self->finish(Error::New("dial tcp: lookup " + name + ": " + why));
      }
      self->next();
    });
  }

  void Cancel() override { finish(ErrCanceled()); }

 private:
  static unsigned short portNumber(const std::string& port) {
    try {
      return static_cast<unsigned short>(std::stoi(port));
    } catch (...) {
      return 0;
    }
  }
  // The address dialled: the destination's, or its proxy's.
  std::string where() const { return spec_.via ? spec_.via->Authority() : http::JoinHostPort(spec_.host, spec_.port); }

  void next() {
    if (ended_) return;
    if (at_ >= eps_.size()) return finish(last_ ? last_ : Error::New("dial tcp " + where() + ": no address"));
    tcp::endpoint ep = eps_[at_++];
    conn_ = std::make_unique<UpstreamConn>();
    boost::system::error_code ec;
    conn_->sock.open(ep.protocol(), ec);
    if (ec) {
      last_ = Error::New("dial tcp " + where() + ": " + ec.message());
      return next();
    }
    int fd = conn_->sock.native_handle();
    if (!spec_.iface.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, spec_.iface.c_str(),
                                             static_cast<socklen_t>(spec_.iface.size())) != 0) {
      // A binding that cannot be made fails the dial: the request must not leave by another way.
      return finish(Error::New("dial tcp " + where() + ": bind to device " + spec_.iface + ": " + ErrnoText(errno)));
    }
    int on = 1, idle = 30;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    conn_->sock.async_connect(ep, [self = shared_from_this()](const boost::system::error_code& cec) {
      if (self->ended_) return;
      if (cec) {
        self->last_ = Error::New("dial tcp " + self->where() + ": " + cec.message());
        return self->next();
      }
      if (self->spec_.via) return self->tunnel();
      self->finish(Error());
    });
  }

  // Asks the proxy for a tunnel to the destination; its answer is a head alone, bounded.
  void tunnel() {
    ask_ = http::TunnelRequest(http::JoinHostPort(spec_.host, spec_.port), *spec_.via);
    asio::async_write(conn_->sock, asio::buffer(ask_), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      if (self->ended_) return;
      if (ec) return self->finish(Error::New("proxy connect " + self->where() + ": " + ec.message()));
      self->answer_.emplace();
      self->answer_->skip(true);
      self->answer_->header_limit(8 * 1024);
      bhttp::async_read(self->conn_->sock, self->conn_->buf, *self->answer_,
                        [self](const boost::system::error_code& rec, size_t) {
                          if (self->ended_) return;
                          if (rec) return self->finish(Error::New("proxy connect " + self->where() + ": " + rec.message()));
                          const auto& res = self->answer_->get();
                          if (Error err = http::TunnelAnswer(res.result_int(), res.reason(), self->conn_->buf.size())) {
                            return self->finish(Error::Wrap("proxy connect " + self->where(), err));
                          }
                          self->finish(Error());
                        });
    });
  }

  void finish(Error err) {
    if (ended_) return;
    ended_ = true;
    timer_->Cancel();
    stop_lookup_();
    DialDone done = std::move(done_);
    if (err) {
      if (conn_) {
        boost::system::error_code ec;
        conn_->sock.close(ec);
      }
      // The connect handler may still hold the socket's operation: the connection object lives
      // until it has run.
      loop::Post([keep = std::shared_ptr<UpstreamConn>(std::move(conn_))] {});
      done(err);
      return;
    }
    done(std::move(conn_));
  }

  DialSpec spec_;
  DialDone done_;
  Clock::time_point deadline_;
  std::unique_ptr<Timer> timer_;
  std::vector<tcp::endpoint> eps_;
  size_t at_ = 0;
  Error last_;
  std::unique_ptr<UpstreamConn> conn_;
  CancelFn stop_lookup_ = [] {};
  std::string ask_;  // the tunnel request, while it is written
  std::optional<bhttp::response_parser<bhttp::empty_body>> answer_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<Dialing> Dial(const DialSpec& spec, DialDone done) {
  auto op = std::make_shared<DialOp>(spec, std::move(done));
  op->Begin();
  return op;
}

ConnPool::~ConnPool() { Clear(); }

std::unique_ptr<UpstreamConn> ConnPool::Take(const std::string& key) {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->first != key) continue;
    auto c = std::move(it->second);
    idle_.erase(std::next(it).base());
    if (Clock::now() - c->idle_since < kIdleTime && c->buf.size() == 0 && quiet(c->sock)) {
      c->reused = true;
      return c;
    }
    boost::system::error_code ec;
    c->sock.close(ec);
    return Take(key);
  }
  return nullptr;
}

void ConnPool::Put(const std::string& key, std::unique_ptr<UpstreamConn> c) {
  if (idle_.size() >= kMaxIdle) {
    boost::system::error_code ec;
    idle_.front().second->sock.close(ec);
    idle_.pop_front();
  }
  c->idle_since = Clock::now();
  idle_.emplace_back(key, std::move(c));
  // The most recently kept few, which the next requests take first, keep their room for reading
  // replies; the one that falls out of them gives it back while it waits. Connections are taken
  // and kept from the back, so no room lies further back than that.
  if (idle_.size() > kKeepRoom) idle_[idle_.size() - 1 - kKeepRoom].second->buf.shrink_to_fit();
  if (!armed_) {
    if (!sweeper_) sweeper_ = SystemTime().NewTimer();
    armed_ = true;
    sweeper_->ArmAfter(kIdleTime, [this] { sweep(); });
  }
}

size_t ConnPool::Room() const {
  size_t n = 0;
  for (const auto& [k, c] : idle_) n += c->buf.capacity();
  return n;
}

void ConnPool::sweep() {
  armed_ = false;
  auto now = Clock::now();
  while (!idle_.empty() && now - idle_.front().second->idle_since >= kIdleTime) {
    boost::system::error_code ec;
    idle_.front().second->sock.close(ec);
    idle_.pop_front();
  }
  if (idle_.empty()) return;
  armed_ = true;
  sweeper_->Arm(idle_.front().second->idle_since + kIdleTime, [this] { sweep(); });
}

void ConnPool::Clear() {
  if (sweeper_) sweeper_->Cancel();
  armed_ = false;
  for (auto& [k, c] : idle_) {
    boost::system::error_code ec;
    c->sock.close(ec);
  }
  idle_.clear();
}

}  // namespace kavro::proxy
