#include "socket/ws_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/thread.h"

namespace kavro::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct IoLoop::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  Task thread;
};

IoLoop::IoLoop() : impl_(std::make_unique<Impl>()) {}
IoLoop::~IoLoop() { Stop(); }

void IoLoop::Start() {
  impl_->guard.emplace(impl_->io.get_executor());
  impl_->thread = Task("socket-io", [io = &impl_->io] { io->run(); });
}

void IoLoop::Stop() {
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.Join();
}

namespace {

// A result handed from the I/O thread to a blocked caller.
template <class T>
class Waiter {
 public:
  void Set(T v) {
    std::lock_guard l(m_);
    v_.emplace(std::move(v));
    // Notified under the lock: the waiter may destroy this object as soon as it wakes.
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return v_.has_value(); });
    return std::move(*v_);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error ecError(std::string_view step, const beast::error_code& ec) {
  return Error::New(std::string(step) + ": " + lowerText(ec.message()));
}

const Error& timeoutError() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

bool isAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

template <class Next>
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  template <class... Args>
  WsConn(asio::io_context& io, std::shared_ptr<ssl::context> tls, Args&&... args)
      : io_(io), tls_(std::move(tls)), ws_(std::forward<Args>(args)...), read_timer_(io), write_timer_(io) {}

  websocket::stream<Next>& ws() { return ws_; }

  // I/O thread only.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    read_timer_.cancel();
    write_timer_.cancel();
  }

  void InstallControlCallback() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong_extension_ > Duration::zero()) {
        read_deadline_ = Clock::now() + pong_extension_;
        if (reading_) armReadTimer();
      }
    });
  }

  Result<std::string> Read() override {
    Waiter<Result<std::string>> w;
    asio::post(io_, [self = this->shared_from_this(), &w] {
      if (self->closed_) return w.Set(self->closedError());
      if (Clock::now() >= self->read_deadline_) {
        self->read_timed_out_ = true;
        self->CloseNow();
        return w.Set(self->closedError());
      }
      self->reading_ = true;
      self->armReadTimer();
      self->buf_.clear();
      self->ws_.async_read(self->buf_, [self, &w](beast::error_code ec, size_t) {
        self->reading_ = false;
        self->read_timer_.cancel();
        if (ec) {
          if (ec == websocket::error::closed) {
            auto reason = self->ws_.reason();
            self->read_err_ = Error::New("websocket: close " + std::to_string(reason.code) +
                                         (reason.reason.empty() ? "" : ": " + std::string(reason.reason)));
          } else if (!self->read_timed_out_) {
            self->read_err_ = ecError("read", ec);
          }
          // Beast cannot continue after a failed read.
          self->CloseNow();
          return w.Set(self->closedError());
        }
        w.Set(beast::buffers_to_string(self->buf_.data()));
        self->buf_.clear();
        self->buf_.shrink_to_fit();
      });
    });
    return w.Wait();
  }

  void SetReadDeadline(Clock::time_point deadline) override {
    asio::post(io_, [self = this->shared_from_this(), deadline] {
      self->read_deadline_ = deadline;
      if (self->reading_) self->armReadTimer();
    });
  }

  void SetPongExtension(Duration d) override {
    asio::post(io_, [self = this->shared_from_this(), d] { self->pong_extension_ = d; });
  }

  Error WriteText(const std::string& text, std::optional<Clock::time_point> deadline) override {
    return write(deadline, [this, &text](auto handler) { ws_.async_write(asio::buffer(text), std::move(handler)); });
  }

  Error WritePing(Clock::time_point deadline) override {
    return write(deadline, [this](auto handler) { ws_.async_ping({}, std::move(handler)); });
  }

  Error WriteClose(uint16_t code, const std::string& reason, Clock::time_point deadline) override {
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = beast::string_view(reason).substr(0, cr.reason.max_size());
    return write(deadline, [this, cr](auto handler) { ws_.async_close(cr, std::move(handler)); });
  }

  void Close() override {
    asio::post(io_, [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  Error closedError() const {
    if (read_timed_out_) return Error::Wrap("read", timeoutError());
    if (read_err_) return read_err_;
    return Error::New("use of closed network connection");
  }

  void armReadTimer() {
    if (read_deadline_ == Clock::time_point::max()) {
      read_timer_.cancel();
      return;
    }
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->reading_ || Clock::now() < self->read_deadline_) return;
      self->read_timed_out_ = true;
      self->CloseNow();
    });
  }

  // Starts one write on the I/O thread, with an optional deadline that closes the connection.
  template <class Start>
  Error write(std::optional<Clock::time_point> deadline, Start start) {
    Waiter<Error> w;
    asio::post(io_, [self = this->shared_from_this(), &w, deadline, &start] {
      if (self->closed_) return w.Set(Error::Wrap("write", self->closedError()));
      self->write_timed_out_ = false;
      self->writing_ = true;
      if (deadline) {
        self->write_timer_.expires_at(*deadline);
        self->write_timer_.async_wait([self](beast::error_code ec) {
          if (ec || !self->writing_) return;
          self->write_timed_out_ = true;
          self->CloseNow();
        });
      }
      start([self, &w](beast::error_code ec, auto&&...) {
        self->writing_ = false;
        self->write_timer_.cancel();
        if (self->write_timed_out_) return w.Set(Error::Wrap("write", timeoutError()));
        if (ec) {
          self->CloseNow();
          return w.Set(ecError("write", ec));
        }
        w.Set(Error{});
      });
    });
    return w.Wait();
  }

  asio::io_context& io_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  asio::steady_timer read_timer_, write_timer_;
  beast::flat_buffer buf_;
  // I/O thread state.
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Duration pong_extension_{0};
  bool reading_ = false, writing_ = false, closed_ = false;
  bool read_timed_out_ = false, write_timed_out_ = false;
  Error read_err_;
};

using PlainConn = WsConn<tcp::socket>;
using TlsConn = WsConn<ssl::stream<tcp::socket>>;

// The steps of one dial, each on the I/O thread. A deadline or cancellation closes whatever
// socket is current; the pending step then completes and sees that the dial is over.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  using Done = std::function<void(Result<std::shared_ptr<Conn>>)>;
  Dialer(asio::io_context& io, DialOptions opts, Done done)
      : io_(io), o_(std::move(opts)), done_(std::move(done)), resolver_(io), sock_(io), timer_(io) {}

  void Start() {
    end_ = Clock::now() + o_.handshake_timeout;
    const std::string& host = o_.proxy ? o_.proxy->host : o_.endpoint.host;
    const std::string& port = o_.proxy ? o_.proxy->port : o_.endpoint.port;
    dial_addr_ = o_.proxy ? o_.proxy->Authority() : o_.endpoint.Authority();
    stage_ = "dial tcp " + dial_addr_;
    close_current_ = [this] {
      beast::error_code ec;
      sock_.close(ec);
    };
    armTimer(std::min(end_, Clock::now() + o_.connect_timeout));
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      int p = std::stoi(port);
      connect({tcp::endpoint(addr, static_cast<unsigned short>(p))});
      return;
    }
    resolver_.async_resolve(host, port, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
      if (self->finished_) return;
      if (ec) return self->Fail(ecError(self->stage_, ec));
      std::vector<tcp::endpoint> eps;
      for (auto& e : r) eps.push_back(e.endpoint());
      self->connect(std::move(eps));
    });
  }

  // Ends the dial with err unless it already ended.
  void Fail(Error err) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    resolver_.cancel();
    if (close_current_) close_current_();
    done_(std::move(err));
  }

 private:
  void armTimer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->Fail(Error::Wrap(self->stage_, timeoutError()));
    });
  }

  void connect(std::vector<tcp::endpoint> eps) {
    asio::async_connect(sock_, eps, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (self->finished_) return;
      if (ec) return self->Fail(ecError(self->stage_ + ": connect", ec));
      self->armTimer(self->end_);
      beast::error_code ignored;
      self->sock_.set_option(asio::socket_base::keep_alive(true), ignored);
      int secs = static_cast<int>(std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(self->o_.keepalive).count()));
      ::setsockopt(self->sock_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(self->sock_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      self->sock_.set_option(tcp::no_delay(true), ignored);
      if (self->o_.proxy) return self->proxyConnect();
      self->afterTunnel();
    });
  }

  void proxyConnect() {
    stage_ = "proxy connect " + dial_addr_;
    const auto& target = o_.endpoint.Authority();
    proxy_req_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (o_.proxy->has_user) {
      proxy_req_ += "Proxy-Authorization: Basic " + base64(o_.proxy->user + ":" + o_.proxy->password) + "\r\n";
    }
    proxy_req_ += "\r\n";
    asio::async_write(sock_, asio::buffer(proxy_req_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->finished_) return;
      if (ec) return self->Fail(ecError(self->stage_, ec));
      self->proxy_res_.emplace();
      // A tunnel answer has no body; the header alone is bounded.
      self->proxy_res_->skip(true);
      self->proxy_res_->header_limit(8 * 1024);
      http::async_read(self->sock_, self->buf_, *self->proxy_res_, [self](beast::error_code ec, size_t) {
        if (self->finished_) return;
        if (ec) return self->Fail(ecError(self->stage_, ec));
        auto& res = self->proxy_res_->get();
        if (res.result_int() < 200 || res.result_int() > 299) {
          return self->Fail(Error::New("proxy refused the tunnel: " + std::to_string(res.result_int()) + " " +
                                       std::string(res.reason())));
        }
        if (self->buf_.size() != 0) return self->Fail(Error::New("proxy sent data before the tunnel opened"));
        self->afterTunnel();
      });
    });
  }

  void afterTunnel() {
    if (!o_.endpoint.secure) {
      auto c = std::make_shared<PlainConn>(io_, nullptr, std::move(sock_));
      close_current_ = [c] { c->CloseNow(); };
      return wsHandshake(c);
    }
    stage_ = "tls handshake";
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    tls->set_default_verify_paths(ec);
    if (!o_.extra_ca_pem.empty()) {
      tls->add_certificate_authority(asio::buffer(o_.extra_ca_pem), ec);
      if (ec) return Fail(ecError("load extra certificate authority", ec));
    }
    tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    auto c = std::make_shared<TlsConn>(io_, tls, std::move(sock_), *tls);
    close_current_ = [c] { c->CloseNow(); };
    SSL* s = c->ws().next_layer().native_handle();
    const std::string& host = o_.endpoint.host;
    if (isAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, host.c_str());
      SSL_set1_host(s, host.c_str());
    }
    c->ws().next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this(), c](beast::error_code ec) {
      if (self->finished_) return;
      if (ec) return self->Fail(ecError(self->stage_, ec));
      self->wsHandshake(c);
    });
  }

  template <class C>
  void wsHandshake(std::shared_ptr<C> c) {
    stage_ = "websocket handshake";
    auto& ws = c->ws();
    ws.set_option(websocket::stream_base::decorator([headers = o_.headers, ep = o_.endpoint](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
      if (ep.has_user) req.set(http::field::authorization, "Basic " + base64(ep.user + ":" + ep.password));
    }));
    ws.read_message_max(o_.max_message_bytes);
    // One frame per message: the service reads each JSON frame whole.
    ws.auto_fragment(false);
    ws.text(true);
    c->InstallControlCallback();
    ws.async_handshake(res_, o_.endpoint.host_header, o_.endpoint.target, [self = shared_from_this(), c](beast::error_code ec) {
      if (self->finished_) return;
      if (ec == websocket::error::upgrade_declined) {
        return self->Fail(Error::New("websocket: bad handshake (status " + std::to_string(self->res_.result_int()) + ")"));
      }
      if (ec) return self->Fail(ecError(self->stage_, ec));
      self->finished_ = true;
      self->timer_.cancel();
      self->done_(std::shared_ptr<Conn>(c));
    });
  }

  asio::io_context& io_;
  DialOptions o_;
  Done done_;
  tcp::resolver resolver_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  Clock::time_point end_;
  std::string stage_, dial_addr_, proxy_req_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::empty_body>> proxy_res_;
  websocket::response_type res_;
  std::function<void()> close_current_;
  bool finished_ = false;
};

}  // namespace

Result<std::shared_ptr<Conn>> Dial(IoLoop& loop, const DialOptions& opts, const Ctx& ctx) {
  auto& io = loop.impl().io;
  auto w = std::make_shared<Waiter<Result<std::shared_ptr<Conn>>>>();
  auto d = std::make_shared<Dialer>(io, opts, [w](Result<std::shared_ptr<Conn>> r) { w->Set(std::move(r)); });
  asio::post(io, [d] { d->Start(); });
  uint64_t reg = ctx->OnDone([d, &io, ctx] {
    // The callback must not block: the cancellation is handed to the I/O thread.
    asio::post(io, [d, err = ctx->Err()] { d->Fail(err); });
  });
  auto r = w->Wait();
  ctx->Unregister(reg);
  return r;
}

}  // namespace kavro::socket
