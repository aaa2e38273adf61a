#include "tuya/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <unistd.h>

#include "core/loop.h"
#include "net/ip.h"

namespace kavro::tuya {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Error streamError(std::string_view step, const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoError(step, ec.value());
  return Error::New(std::string(step) + ": " + ec.message());
}

class tcpConn : public localConn, public std::enable_shared_from_this<tcpConn> {
 public:
  tcpConn(tcp::socket sock, std::string peer) : sock_(std::move(sock)), peer_(std::move(peer)) {}

  void Read(size_t n, std::function<void(Error, std::string)> fn) override {
    if (!sock_.is_open()) {
      return loop::Post([fn = std::move(fn), err = closedError("read")] { fn(err, {}); });
    }
    auto buf = std::make_shared<std::string>(n, '\0');
    asio::async_read(sock_, asio::buffer(*buf),
                     [self = shared_from_this(), buf, fn = std::move(fn)](boost::system::error_code ec, size_t got) {
                       if (ec == asio::error::eof) {
                         return fn(Error::New("read tcp " + self->peer_ +
                                              (got == 0 ? ": end of stream" : ": unexpected end of stream")),
                                   {});
                       }
                       if (ec) return fn(streamError("read tcp " + self->peer_, ec), {});
                       fn(Error(), std::move(*buf));
                     });
  }

  void Write(std::string data, std::function<void(Error)> fn) override {
    if (!sock_.is_open()) return loop::Post([fn = std::move(fn), err = closedError("write")] { fn(err); });
    auto buf = std::make_shared<std::string>(std::move(data));
    asio::async_write(sock_, asio::buffer(*buf),
                      [self = shared_from_this(), buf, fn = std::move(fn)](boost::system::error_code ec, size_t) {
                        if (ec) return fn(streamError("write tcp " + self->peer_, ec));
                        fn(Error());
                      });
  }

  void Close() override {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  tcp::socket& socket() { return sock_; }

 private:
  Error closedError(std::string_view op) const {
    return Error::New(std::string(op) + " tcp " + peer_ + ": use of closed connection");
  }

  tcp::socket sock_;
  std::string peer_;
};

std::optional<tcp::endpoint> parseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return std::nullopt;
  // IPv6 literals come in brackets (IPv4-mapped ones dial as IPv6), IPv4 literals without.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  auto ip = net::ParseAddress(bracketed ? std::string_view(host).substr(1, host.size() - 2) : std::string_view(host));
  if (!ip || ip->is_v6() != bracketed) return std::nullopt;
  return tcp::endpoint(*ip, static_cast<unsigned short>(p));
}

}  // namespace

void dialTCP(const Ctx& ctx, const std::string& address, DialDone done) {
  loop::Post([ctx, address, done = std::move(done)]() mutable {
    std::string step = "dial tcp " + address;
    auto ep = parseAddress(address);
    if (!ep) return done(Error::New(step + ": invalid address"));
    if (ctx->Done()) return done(Error::Wrap(step, ctx->Err()));
    // Opened here rather than by asio so that no child process inherits it.
    int fd = ::socket(ep->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return done(ErrnoError(step, errno));
    tcp::socket sock(loop::IO());
    boost::system::error_code ec;
    sock.assign(ep->protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return done(streamError(step, ec));
    }
    auto conn = std::make_shared<tcpConn>(std::move(sock), address);
    // Ending the context closes the socket: the pending connect then fails.
    std::weak_ptr<tcpConn> weak = conn;
    uint64_t watch = ctx->OnDone([weak] {
      loop::Post([weak] {
        if (auto c = weak.lock()) c->Close();
      });
    });
    conn->socket().async_connect(*ep, [conn, ctx, watch, step, done = std::move(done)](boost::system::error_code ec) {
      ctx->Unregister(watch);
      if (!ec && !conn->socket().is_open()) ec = asio::error::operation_aborted;
      if (ec) {
        conn->Close();
        return done(streamError(step, ec));
      }
      // Each exchange is one small frame each way; waiting to coalesce only adds latency.
      conn->socket().set_option(tcp::no_delay(true), ec);
      done(std::shared_ptr<localConn>(conn));
    });
  });
}

}  // namespace kavro::tuya
