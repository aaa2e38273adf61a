#include "tests/api/test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "core/text.h"

namespace kavro::apitest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct Conn::Impl {
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  bool connected = false;
  std::optional<http::response_parser<http::string_body>> stream;
};

namespace {
template <class Msg>
void fillReply(Reply& r, const Msg& m) {
  r.status = static_cast<int>(m.result_int());
  for (const auto& f : m) r.headers.emplace(text::ToLower(f.name_string()), std::string(f.value()));
  r.keep_alive = m.keep_alive();
}
}  // namespace

Conn::Conn(uint16_t port, const std::string& host) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address(host), port);
  impl_->sock.connect(ep, ec);
  impl_->connected = !ec;
}

Conn::~Conn() { Close(); }

bool Conn::ok() const { return impl_->connected; }

void Conn::Close() {
  boost::system::error_code ec;
  if (impl_->sock.is_open()) {
    impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
    impl_->sock.close(ec);
  }
}

void Conn::SetReadTimeout(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool Conn::ClosedByPeer() {
  char byte;
  for (;;) {
    ssize_t n = ::recv(impl_->sock.native_handle(), &byte, 1, 0);
    if (n == 0) return true;
    if (n > 0) continue;  // what the server still had on its way (the rest of a reply)
    if (errno == EINTR) continue;
    return errno == ECONNRESET;
  }
}

bool Conn::SendRaw(const std::string& bytes) {
  boost::system::error_code ec;
  net::write(impl_->sock, net::buffer(bytes), ec);
  return !ec;
}

Reply Conn::Do(const std::string& method, const std::string& target, const Headers& headers,
               const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(impl_->sock, req, ec);
  if (ec) {
    Reply r;
    r.error = "write: " + ec.message();
    return r;
  }
  return Read(method == "HEAD");
}

Reply Conn::Read(bool head) {
  Reply r;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  if (head) p.skip(true);
  boost::system::error_code ec;
  http::read(impl_->sock, impl_->buf, p, ec);
  if (ec) {
    r.error = "read: " + ec.message();
    return r;
  }
  fillReply(r, p.get());
  r.body = p.get().body();
  return r;
}

Reply Conn::ReadHeader() {
  Reply r;
  impl_->stream.emplace();
  impl_->stream->body_limit(64 << 20);
  boost::system::error_code ec;
  http::read_header(impl_->sock, impl_->buf, *impl_->stream, ec);
  if (ec) {
    r.error = "read: " + ec.message();
    return r;
  }
  fillReply(r, impl_->stream->get());
  return r;
}

std::string Conn::ReadChunk() {
  if (!impl_->stream || impl_->stream->is_done()) return "";
  auto& p = *impl_->stream;
  size_t before = p.get().body().size();
  boost::system::error_code ec;
  // read_some returns once some body bytes (a chunk or part of one) have been parsed.
  while (!p.is_done() && p.get().body().size() == before) {
    http::read_some(impl_->sock, impl_->buf, p, ec);
    if (ec) return "";
  }
  return p.get().body().substr(before);
}

Reply Fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
            const std::string& body) {
  Conn c(port);
  if (!c.ok()) {
    Reply r;
    r.error = "connect failed";
    return r;
  }
  return c.Do(method, target, headers, body);
}

}  // namespace kavro::apitest
