#include "socket/ws_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/loop.h"
#include "net/resolve.h"

namespace kavro::socket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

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

// Runs fn on the loop after the current handler: completions never run inside the call that
// started the operation.
void later(std::function<void()> fn) { asio::post(loop::IO(), std::move(fn)); }

template <class Next>
class WsConn final : public Conn, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  template <class... Args>
  WsConn(TimeSource& time, std::shared_ptr<ssl::context> tls, Args&&... args)
      : time_(time),
        tls_(std::move(tls)),
        ws_(std::forward<Args>(args)...),
        read_timer_(time.NewTimer()),
        write_timer_(time.NewTimer()) {}

  websocket::stream<Next>& ws() { return ws_; }

  // Loop only.
  void CloseNow() {
    if (closed_.exchange(true)) return;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    read_timer_->Cancel();
    write_timer_->Cancel();
    std::deque<Pending> dropped;
    {
      std::lock_guard l(q_mu_);
      dropped.swap(queue_);
    }
    for (auto& p : dropped) failLater(std::move(p.done));
  }

  void InstallControlCallback() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong_extension_ > Duration::zero()) {
        read_deadline_ = time_.Now() + pong_extension_;
        if (reading_) armReadTimer();
      }
    });
  }

  void Read(ReadDone done) override {
    auto self = this->shared_from_this();
    if (!closed_ && time_.Now() >= read_deadline_) {
      read_timed_out_ = true;
      CloseNow();
    }
    if (closed_) return later([self, done = std::move(done)] { done(self->closedError()); });
    reading_ = true;
    armReadTimer();
    buf_.clear();
    ws_.async_read(buf_, [self, done = std::move(done)](beast::error_code ec, size_t) {
      self->reading_ = false;
      self->read_timer_->Cancel();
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
        return done(self->closedError());
      }
      std::string message = beast::buffers_to_string(self->buf_.data());
      self->buf_.clear();
      self->buf_.shrink_to_fit();
      done(std::move(message));
    });
  }

  void SetReadDeadline(Clock::time_point deadline) override {
    read_deadline_ = deadline;
    if (reading_) armReadTimer();
  }

  void SetPongExtension(Duration d) override { pong_extension_ = d; }

  void WriteText(std::string text, std::optional<Duration> timeout, WriteDone done) override {
    enqueue(Pending{Kind::Text, std::move(text), 0, timeout, std::move(done)});
  }

  void WritePing(Duration timeout, WriteDone done) override {
    enqueue(Pending{Kind::Ping, {}, 0, timeout, std::move(done)});
  }

  void WriteClose(uint16_t code, std::string reason, Duration timeout, WriteDone done) override {
    enqueue(Pending{Kind::Close, std::move(reason), code, timeout, std::move(done)});
  }

  void Close() override {
    if (loop::OnLoop()) return CloseNow();
    later([self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  enum class Kind { Text, Ping, Close };
  struct Pending {
    Kind kind = Kind::Text;
    std::string text;  // the message, or the close reason
    uint16_t code = 0;
    std::optional<Duration> timeout;
    WriteDone done;
  };

  Error closedError() const {
    if (read_timed_out_) return Error::Wrap("read", timeoutError());
    if (read_err_) return read_err_;
    return Error::New("use of closed network connection");
  }

  void failLater(WriteDone done) {
    if (!done) return;
    later([self = this->shared_from_this(), done = std::move(done)] { done(Error::Wrap("write", self->closedError())); });
  }

  void armReadTimer() {
    if (read_deadline_ == Clock::time_point::max()) {
      read_timer_->Cancel();
      return;
    }
    read_timer_->Arm(read_deadline_, [weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->reading_ || self->time_.Now() < self->read_deadline_) return;
      self->read_timed_out_ = true;
      self->CloseNow();
    });
  }

  void enqueue(Pending p) {
    bool start = false, refused = false;
    {
      std::lock_guard l(q_mu_);
      if (closed_) {
        refused = true;
      } else {
        queue_.push_back(std::move(p));
        start = !pumping_;
        pumping_ = true;
      }
    }
    if (refused) return failLater(std::move(p.done));
    if (!start) return;
    // On the loop the write starts at once, its deadline armed before the caller goes on.
    if (loop::OnLoop()) return writeNext();
    later([self = this->shared_from_this()] { self->writeNext(); });
  }

  // Loop only: starts the next queued write, if any, with its deadline.
  void writeNext() {
    {
      std::lock_guard l(q_mu_);
      if (queue_.empty()) {
        pumping_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    if (closed_) {
      failLater(std::move(current_.done));
      return writeNext();
    }
    write_timed_out_ = false;
    writing_ = true;
    if (current_.timeout) {
      write_timer_->Arm(time_.Now() + *current_.timeout, [weak = this->weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->writing_) return;
        self->write_timed_out_ = true;
        self->CloseNow();
      });
    }
    auto finished = [self = this->shared_from_this()](beast::error_code ec, auto&&...) {
      self->writing_ = false;
      self->write_timer_->Cancel();
      Error err;
      if (self->write_timed_out_) {
        err = Error::Wrap("write", timeoutError());
      } else if (ec) {
        self->CloseNow();
        err = ecError("write", ec);
      }
      WriteDone done = std::move(self->current_.done);
      self->current_ = {};
      if (done) done(err);
      self->writeNext();
    };
    switch (current_.kind) {
      case Kind::Text:
        ws_.async_write(asio::buffer(current_.text), std::move(finished));
        break;
      case Kind::Ping:
        ws_.async_ping({}, std::move(finished));
        break;
      case Kind::Close: {
        websocket::close_reason cr;
        cr.code = current_.code;
        cr.reason = beast::string_view(current_.text).substr(0, cr.reason.max_size());
        ws_.async_close(cr, std::move(finished));
        break;
      }
    }
  }

  TimeSource& time_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  std::unique_ptr<Timer> read_timer_, write_timer_;
  beast::flat_buffer buf_;
  std::atomic<bool> closed_{false};

  std::mutex q_mu_;  // the write queue; never held while a completion runs
  std::deque<Pending> queue_;
  bool pumping_ = false;  // a writer is active or about to start

  // Loop state.
  Pending current_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Duration pong_extension_{0};
  bool reading_ = false, writing_ = false;
  bool read_timed_out_ = false, write_timed_out_ = false;
  Error read_err_;
};

using PlainConn = WsConn<tcp::socket>;
using TlsConn = WsConn<ssl::stream<tcp::socket>>;

// The steps of one dial, each on the loop. A deadline or abandonment closes whatever socket is
// current; the pending step then completes and sees that the dial is over.
class Dialer final : public Dialing, public std::enable_shared_from_this<Dialer> {
 public:
  Dialer(TimeSource& time, DialOptions opts, DialDone done)
      : time_(time),
        o_(std::move(opts)),
        done_(std::move(done)),
        sock_(loop::IO()),
        timer_(time.NewTimer()) {}
  ~Dialer() override { stop_lookup_(); }

  void Start() {
    end_ = time_.Now() + o_.handshake_timeout;
    const std::string& host = o_.proxy ? o_.proxy->host : o_.endpoint.host;
    const std::string& port = o_.proxy ? o_.proxy->port : o_.endpoint.port;
    dial_addr_ = o_.proxy ? o_.proxy->Authority() : o_.endpoint.Authority();
    stage_ = "dial tcp " + dial_addr_;
    auto [lookup_ctx, stop_lookup] = WithCancel(Background());
    stop_lookup_ = stop_lookup;
    close_current_ = [this] {
      stop_lookup_();
      beast::error_code ec;
      sock_.close(ec);
    };
    armTimer(std::min(end_, time_.Now() + o_.connect_timeout));
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      int p = std::stoi(port);
      connect({tcp::endpoint(addr, static_cast<unsigned short>(p))});
      return;
    }
    // The name is looked up on the pool; the dial's deadline or abandonment cancels it.
    net::Resolve(lookup_ctx, host, port, [self = shared_from_this()](const beast::error_code& ec, net::Endpoints eps) {
      self->stop_lookup_();
      if (self->finished_) return;
      if (ec) return self->Fail(Error::New(self->stage_ + ": " + lowerText(ec.message())));
      self->connect(std::move(eps));
    });
  }

  void Abandon(Error why) override { Fail(std::move(why)); }

  // Ends the dial with err unless it already ended.
  void Fail(Error err) {
    if (finished_) return;
    finished_ = true;
    timer_->Cancel();
    if (close_current_) close_current_();
    finish(std::move(err));
  }

 private:
  void finish(Result<std::shared_ptr<Conn>> r) {
    DialDone done = std::move(done_);
    done_ = nullptr;
    close_current_ = nullptr;
    done(std::move(r));
  }

  void armTimer(Clock::time_point at) {
    timer_->Arm(at, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fail(Error::Wrap(self->stage_, timeoutError()));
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
    proxy_req_ = kavro::http::TunnelRequest(target, *o_.proxy);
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
        if (Error err = kavro::http::TunnelAnswer(res.result_int(), res.reason(), self->buf_.size())) {
          return self->Fail(err);
        }
        self->afterTunnel();
      });
    });
  }

  void afterTunnel() {
    if (!o_.endpoint.secure) {
      auto c = std::make_shared<PlainConn>(time_, nullptr, std::move(sock_));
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
    auto c = std::make_shared<TlsConn>(time_, tls, std::move(sock_), *tls);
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
      self->timer_->Cancel();
      self->finish(std::shared_ptr<Conn>(c));
    });
  }

  TimeSource& time_;
  DialOptions o_;
  DialDone done_;
  CancelFn stop_lookup_ = [] {};
  tcp::socket sock_;
  std::unique_ptr<Timer> timer_;
  Clock::time_point end_;
  std::string stage_, dial_addr_, proxy_req_;
  beast::flat_buffer buf_;
  std::optional<http::response_parser<http::empty_body>> proxy_res_;
  websocket::response_type res_;
  std::function<void()> close_current_;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<Dialing> Dial(const DialOptions& opts, TimeSource& time, DialDone done) {
  auto d = std::make_shared<Dialer>(time, opts, std::move(done));
  d->Start();
  return d;
}

}  // namespace kavro::socket
