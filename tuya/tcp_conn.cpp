#include "tuya/tcp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>

#include "net/ip.h"

namespace kavro::tuya {
namespace {

// Milliseconds until deadline for poll(): -1 without one, 0 once passed.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Round up so that the wait never ends just before the deadline and spins.
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

Error timeoutError(std::string_view op, const std::string& peer) {
  return Error::WithCause(std::string(op) + " tcp " + peer + ": i/o timeout", ErrDeadlineExceeded());
}

class tcpConn : public localConn {
 public:
  tcpConn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~tcpConn() override { Close(); }

  Error ReadFull(char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      if (fd_ < 0) return Error::New("read tcp " + peer_ + ": use of closed connection");
      if (Error err = wait(POLLIN, "read")) return err;
      ssize_t r = ::recv(fd_, buf + got, n - got, 0);
      if (r == 0) {
        return Error::New("read tcp " + peer_ + (got == 0 ? ": end of stream" : ": unexpected end of stream"));
      }
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return ErrnoError("read tcp " + peer_, errno);
      }
      got += static_cast<size_t>(r);
    }
    return Error();
  }

  Error WriteAll(std::string_view data) override {
    while (!data.empty()) {
      if (fd_ < 0) return Error::New("write tcp " + peer_ + ": use of closed connection");
      if (Error err = wait(POLLOUT, "write")) return err;
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return ErrnoError("write tcp " + peer_, errno);
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Error();
  }

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  Error wait(short events, std::string_view op) {
    for (;;) {
      if (deadline_ && Clock::now() >= *deadline_) return timeoutError(op, peer_);
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, pollTimeout(deadline_));
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(std::string(op) + " tcp " + peer_, errno);
      }
      if (r > 0) return Error();
    }
  }

  int fd_;
  std::string peer_;
  std::optional<Clock::time_point> deadline_;
};

bool parseAddress(const std::string& address, sockaddr_storage& sa, socklen_t& len) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return false;
  // IPv6 literals come in brackets (IPv4-mapped ones dial as IPv6), IPv4 literals without.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  auto ip = net::ParseAddress(bracketed ? std::string_view(host).substr(1, host.size() - 2) : std::string_view(host));
  if (!ip || ip->is_v6() != bracketed) return false;
  boost::asio::ip::tcp::endpoint ep(*ip, static_cast<unsigned short>(p));
  std::memset(&sa, 0, sizeof sa);
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
  return true;
}

}  // namespace

std::unique_ptr<localConn> tcpConnFromFd(int fd, std::string peer) {
  return std::make_unique<tcpConn>(fd, std::move(peer));
}

Result<std::unique_ptr<localConn>> dialTCP(const std::string& address, Duration timeout) {
  std::string step = "dial tcp " + address;
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!parseAddress(address, sa, len)) return Error::New(step + ": invalid address");
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError(step, errno);
  auto conn = std::make_unique<tcpConn>(fd, address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) return ErrnoError(step, errno);
    auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, pollTimeout(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoError(step, errno);
      if (r == 0) {
        if (Clock::now() < deadline) continue;
        return Error::WithCause(step + ": i/o timeout", ErrDeadlineExceeded());
      }
      break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return ErrnoError(step, errno);
    if (soerr != 0) return ErrnoError(step, soerr);
  }
  int one = 1;
  // Each exchange is one small frame each way; waiting to coalesce only adds latency.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<localConn>(std::move(conn));
}

}  // namespace kavro::tuya
