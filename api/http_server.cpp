#include "api/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/thread.h"
#include "logger/logger.h"

namespace kavro::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// When the last of more than this many concurrent connections ends, free heap is trimmed.
constexpr size_t kBurstConnections = 8;

// Replies larger than this are streamed in chunks instead of being held whole.
constexpr size_t kAutoFlushBytes = 256 << 10;
// After an error reply the client may still be sending the body it announced; reading a little
// of it before closing lets the reply arrive instead of being lost to a connection reset.
constexpr size_t kLingerDrainBytes = 256 << 10;
constexpr int kLingerMillis = 250;

void wake(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void drain(int fd) {
  uint64_t v;
  ssize_t n = ::read(fd, &v, sizeof v);
  (void)n;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Error listenError(const std::string& addr, std::string_view step, const boost::system::error_code& ec) {
  std::string cause = ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message();
  return Error::New("listen tcp " + addr + ": " + std::string(step) + ": " + cause);
}

// The addresses to try for "host:port": every address for an empty host (IPv6 first, which on
// Linux also takes IPv4), else the literal or the first address the name resolves to.
Result<std::vector<tcp::endpoint>> resolveListen(net::io_context& ioc, const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = text::ParseInt(port_text);
  if (!port || *port < 0 || *port > 65535) return Error::New("listen tcp " + addr + ": address " + port_text + ": invalid port");
  auto p = static_cast<uint16_t>(*port);
  if (host.empty()) return std::vector<tcp::endpoint>{{tcp::v6(), p}, {tcp::v4(), p}};
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{ip, p}};
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port_text, ec);
  if (ec || results.empty()) return Error::New("listen tcp " + addr + ": lookup " + host + ": no such host");
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) eps.insert(eps.begin(), r.endpoint());
    else eps.push_back(r.endpoint());
  }
  eps.resize(1);
  return eps;
}

}  // namespace

// One accepted connection as the server's bookkeeping sees it. The descriptor stays open while
// the entry exists: the connection's task removes the entry (under the lock) before closing it,
// so Shutdown and the hang-up watcher may act on it under the lock.
struct ConnEntry {
  int fd = -1;
  bool active = false;   // a request is being served
  bool watch = false;    // its handler runs: a hang-up ends the request's context
  CancelFn cancel;       // of the request in flight
};

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  std::string addr;
  Handler handler;
  HTTPServerLimits limits;
  net::io_context ioc;  // never run: only the service behind the blocking sockets

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  bool serving = false;         // ListenAndServe runs
  bool listen_done = false;     // listening succeeded or failed
  uint16_t port = 0;
  std::map<uint64_t, ConnEntry> conns;
  uint64_t next_id = 1;
  size_t active = 0;
  size_t peak_conns = 0;  // most connections at once since the server was last idle
  std::atomic<bool> closing{false};  // replies say "Connection: close"

  Ctx base;
  CancelFn cancel_base;
  int accept_wake = -1;
  int watch_wake = -1;
  bool watcher_quit = false;
  Task watcher;

  Impl(std::string a, Handler h, HTTPServerLimits l) : addr(std::move(a)), handler(std::move(h)), limits(l) {
    auto [c, cancel] = WithCancel(Background());
    base = c;
    cancel_base = cancel;
    accept_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Impl() {
    cancel_base();
    if (accept_wake >= 0) ::close(accept_wake);
    if (watch_wake >= 0) ::close(watch_wake);
  }

  // Ends every request and connection now; used when a stop's deadline passes and on destruction.
  void abortAllLocked() {
    cancel_base();
    for (auto& [id, c] : conns) ::shutdown(c.fd, SHUT_RDWR);
  }

  Error serve();
  Error shutdown(const Ctx& ctx);
  void serveConn(uint64_t id, int fd);
  // Serves requests until the connection ends; true when the client may still be sending
  // (the close should linger).
  bool serveRequests(uint64_t id, tcp::socket& sock);
  void watchLoop();
};

namespace {

bool headerNameIs(const std::string& a, std::string_view b) { return text::EqualFold(a, b); }

// The reply side of one request: headers until the status is sent, then a body that is either
// held and sent whole with its length (the common case), or streamed once the handler flushes
// (chunked on HTTP/1.1, delimited by closing on HTTP/1.0).
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(tcp::socket& sock, bool head, unsigned version, bool keep_alive, const std::atomic<bool>& closing)
      : sock_(sock), head_(head), version_(version), keep_alive_(keep_alive), closing_(closing) {}

  void SetHeader(const std::string& name, const std::string& value) override {
    if (status_ != 0) return;
    for (auto& h : headers_) {
      if (headerNameIs(h.first, name)) {
        h.second = value;
        return;
      }
    }
    headers_.emplace_back(name, value);
  }

  void DelHeader(const std::string& name) override {
    if (status_ != 0) return;
    headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                  [&](const auto& h) { return headerNameIs(h.first, name); }),
                   headers_.end());
  }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_ || !bodyAllowed()) return false;
    body_len_ += data.size();
    if (head_) return true;
    buf_.append(data);
    if (header_sent_ || buf_.size() > kAutoFlushBytes) return Flush();
    return true;
  }

  bool Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return false;
    if (!header_sent_) {
      http::response<http::empty_body> res;
      fill(res);
      if (!fixedLength() && bodyAllowed()) {
        if (version_ >= 11 && !head_) res.chunked(true);
        else if (!head_) keep_alive_ = false;
      }
      res.keep_alive(keep_alive_);
      chunked_ = res.chunked();
      http::response_serializer<http::empty_body> sr(res);
      boost::system::error_code ec;
      http::write_header(sock_, sr, ec);
      header_sent_ = true;
      if (ec) return fail();
    }
    if (!buf_.empty() && !head_) {
      boost::system::error_code ec;
      if (chunked_) net::write(sock_, http::make_chunk(net::buffer(buf_)), ec);
      else net::write(sock_, net::buffer(buf_), ec);
      buf_.clear();
      if (ec) return fail();
    }
    return true;
  }

  // Completes the reply after the handler returned.
  void Finish() {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return;
    boost::system::error_code ec;
    if (!header_sent_) {
      header_sent_ = true;
      if (head_) {
        http::response<http::empty_body> res;
        fill(res);
        if (!fixedLength() && bodyAllowed()) res.content_length(body_len_);
        res.keep_alive(keep_alive_);
        http::write(sock_, res, ec);
      } else {
        http::response<http::string_body> res;
        fill(res);
        res.body() = std::move(buf_);
        if (!fixedLength()) res.prepare_payload();
        res.keep_alive(keep_alive_);
        http::write(sock_, res, ec);
      }
    } else if (chunked_) {
      if (!buf_.empty()) net::write(sock_, http::make_chunk(net::buffer(buf_)), ec);
      if (!ec) net::write(sock_, http::make_chunk_last(), ec);
    } else if (!buf_.empty() && !head_) {
      net::write(sock_, net::buffer(buf_), ec);
    }
    if (ec) fail();
  }

  // Whether the connection may carry another request.
  bool Reusable() const { return keep_alive_ && !broken_; }

 private:
  template <class Body>
  void fill(http::response<Body>& res) {
    if (closing_.load()) keep_alive_ = false;
    res.version(version_);
    res.result(static_cast<unsigned>(status_));
    for (const auto& [k, v] : headers_) {
      if (!validName(k)) continue;
      // Line breaks in a value would start a header or a body of their own.
      std::string clean = v;
      for (char& ch : clean) {
        if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
      }
      res.set(k, clean);
    }
  }
  static bool validName(const std::string& n) {
    if (n.empty()) return false;
    for (unsigned char ch : n) {
      if (ch <= ' ' || ch >= 0x7f || ch == ':') return false;
    }
    return true;
  }
  bool fixedLength() const {
    return std::any_of(headers_.begin(), headers_.end(),
                       [](const auto& h) { return headerNameIs(h.first, "Content-Length"); });
  }
  bool bodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }
  bool fail() {
    broken_ = true;
    return false;
  }

  tcp::socket& sock_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  const std::atomic<bool>& closing_;  // the server stops: this reply is the connection's last
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  size_t body_len_ = 0;
  std::string buf_;
};

// A plain-text reply from the server itself (bad requests, limits), after which it closes.
void writeServerError(tcp::socket& sock, unsigned status, std::string_view text) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(sock, res, ec);
}

// Half-closes and reads what the client still sends, briefly, so that it sees the reply.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[16 << 10];
  size_t total = 0;
  while (total < kLingerDrainBytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kLingerMillis) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

Request makeRequest(http::request<http::string_body>&& hreq, const std::string& remote) {
  Request r;
  r.method = std::string(hreq.method_string());
  std::string_view target = hreq.target();
  // Absolute-form targets ("http://host/path") name the path after the authority.
  if (text::HasPrefix(target, "http://") || text::HasPrefix(target, "https://")) {
    size_t scheme_end = target.find("//") + 2;
    size_t slash = target.find('/', scheme_end);
    size_t q = target.find('?', scheme_end);
    if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) {
      target = q == std::string_view::npos ? std::string_view("/") : target.substr(q);
      if (text::HasPrefix(target, "?")) r.path = "/";
    } else {
      target = target.substr(slash);
    }
  }
  size_t q = target.find('?');
  if (r.path.empty()) r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& f : hreq) r.headers.emplace(text::ToLower(f.name_string()), std::string(f.value()));
  r.body = std::move(hreq.body());
  r.remote_addr = remote;
  return r;
}

}  // namespace

void HTTPServer::Impl::serveConn(uint64_t id, int fd) {
  tcp::socket sock(ioc);
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  bool linger = false;
  try {
    linger = serveRequests(id, sock);
  } catch (const std::exception& e) {
    logger::Error("HTTP connection failed", {{"error", std::string(e.what())}});
  } catch (...) {
    logger::Error("HTTP connection failed", {{"error", "unknown exception"}});
  }

  // Leave the bookkeeping before the descriptor is closed (see ConnEntry).
  bool burst_over = false;
  {
    std::lock_guard<std::mutex> l(mu);
    conns.erase(id);
    if (conns.empty() && peak_conns > kBurstConnections) {
      peak_conns = 0;
      burst_over = true;
    }
    cv.notify_all();
  }
  wake(watch_wake);
#ifdef __GLIBC__
  // The heap grew for the burst; hand its free pages back now that the server is idle.
  if (burst_over) malloc_trim(0);
#else
  (void)burst_over;
#endif
  if (linger) lingerClose(fd);
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

namespace {
// Marks a connection as serving a request for as long as it lives; the stop waits for these.
class ActiveRequest {
 public:
  ActiveRequest(HTTPServer::Impl& s, uint64_t id) : s_(s), id_(id) {}
  ~ActiveRequest() { End(); }
  // False when the server is stopping (the request is not served).
  bool Begin() {
    std::lock_guard<std::mutex> l(s_.mu);
    if (s_.stopping) return false;
    s_.conns[id_].active = true;
    ++s_.active;
    on_ = true;
    return true;
  }
  void End() {
    if (!on_) return;
    on_ = false;
    std::lock_guard<std::mutex> l(s_.mu);
    auto& c = s_.conns[id_];
    c.active = false;
    c.watch = false;
    c.cancel = nullptr;
    --s_.active;
    s_.cv.notify_all();
  }

 private:
  HTTPServer::Impl& s_;
  uint64_t id_;
  bool on_ = false;
};
}  // namespace

bool HTTPServer::Impl::serveRequests(uint64_t id, tcp::socket& sock) {
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = endpointText(ep);
  }
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limits.max_header_bytes, UINT32_MAX)));
    parser.body_limit(limits.max_body_bytes);
    boost::system::error_code ec;
    http::read_header(sock, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        writeServerError(sock, 431, "431 Request Header Fields Too Large");
        return true;
      }
      if (ec == http::error::body_limit) {
        // The announced length is checked with the head.
        writeServerError(sock, 413, "413 Request Entity Too Large");
        return true;
      }
      if (ec != http::error::end_of_stream && ec != net::error::eof && buf.size() > 0) {
        writeServerError(sock, 400, "400 Bad Request");
        return true;
      }
      return false;
    }
    ActiveRequest active_req(*this, id);
    if (!active_req.Begin()) return false;

    auto& head = parser.get();
    auto announced = parser.content_length();
    if (announced && *announced > limits.max_body_bytes) {
      writeServerError(sock, 413, "413 Request Entity Too Large");
      return true;
    }
    if (!parser.is_done()) {
      auto expect = head[http::field::expect];
      if (text::EqualFold(expect, "100-continue") && head.version() >= 11) {
        net::write(sock, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      if (!ec) http::read(sock, buf, parser, ec);
      if (ec) {
        if (ec == http::error::body_limit) {
          writeServerError(sock, 413, "413 Request Entity Too Large");
          return true;
        }
        if (ec != net::error::eof && ec != http::error::partial_message) {
          writeServerError(sock, 400, "400 Bad Request");
          return true;
        }
        return false;
      }
    }

    auto hreq = parser.release();
    bool head_method = hreq.method() == http::verb::head;
    bool keep = hreq.keep_alive() && !closing.load();
    unsigned version = hreq.version();
    Request req = makeRequest(std::move(hreq), remote);
    auto [rctx, rcancel] = WithCancel(base);
    req.ctx = rctx;
    {
      std::lock_guard<std::mutex> l(mu);
      auto& c = conns[id];
      c.watch = true;
      c.cancel = rcancel;
    }
    wake(watch_wake);

    ConnWriter w(sock, head_method, version, keep, closing);
    bool handler_failed = false;
    try {
      handler(req, w);
    } catch (const std::exception& e) {
      handler_failed = true;
      logger::Error("HTTP handler failed", {{"path", req.path}, {"error", std::string(e.what())}});
    } catch (...) {
      handler_failed = true;
      logger::Error("HTTP handler failed", {{"path", req.path}, {"error", "unknown exception"}});
    }
    {
      std::lock_guard<std::mutex> l(mu);
      auto& c = conns[id];
      c.watch = false;
      c.cancel = nullptr;
    }
    rcancel();
    // A handler that failed half-way leaves no reply to complete: the connection is closed.
    if (handler_failed) return false;
    w.Finish();
    active_req.End();
    if (!w.Reusable() || closing.load()) return false;
  }
}

void HTTPServer::Impl::watchLoop() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({watch_wake, POLLIN, 0});
    {
      std::lock_guard<std::mutex> l(mu);
      if (watcher_quit) return;
      for (const auto& [id, c] : conns) {
        if (!c.watch) continue;
        fds.push_back({c.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) drain(watch_wake);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      CancelFn cancel;
      {
        std::lock_guard<std::mutex> l(mu);
        auto it = conns.find(ids[i - 1]);
        // The entry may be gone and its descriptor number reused since the poll started.
        if (it == conns.end() || !it->second.watch || it->second.fd != fds[i].fd) continue;
        it->second.watch = false;
        cancel = it->second.cancel;
      }
      if (cancel) cancel();
    }
  }
}

Error HTTPServer::Impl::serve() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (stopping) {
      listen_done = true;
      cv.notify_all();
      return Error();
    }
    serving = true;
  }
  auto finish = [&](Error err) {
    std::lock_guard<std::mutex> l(mu);
    serving = false;
    listen_done = true;
    cv.notify_all();
    return err;
  };

  auto eps = resolveListen(ioc, addr);
  if (!eps) return finish(eps.error());
  tcp::acceptor acc(ioc);
  boost::system::error_code ec;
  for (size_t i = 0; i < eps->size(); ++i) {
    const auto& ep = (*eps)[i];
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) {
      // A host without IPv6 falls back to IPv4 for "every address".
      if (i + 1 < eps->size()) continue;
      return finish(listenError(addr, "socket", ec));
    }
    if (ep.address().is_v6()) acc.set_option(net::ip::v6_only(false), ec);
    acc.set_option(net::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return finish(listenError(addr, "bind", ec));
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return finish(listenError(addr, "listen", ec));
    break;
  }
  int lfd = acc.native_handle();
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> l(mu);
    port = acc.local_endpoint(ec).port();
    listen_done = true;
    if (!watcher.Joinable()) watcher = Task("api-watch", [this] { watchLoop(); });
    cv.notify_all();
  }

  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return stopping || conns.size() < limits.max_connections; });
      if (stopping) break;
    }
    pollfd p[2] = {{lfd, POLLIN, 0}, {accept_wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) continue;  // re-checks stopping
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: back off instead of spinning.
      logger::Warn("API accept failed", {{"error", ErrnoText(errno)}});
      ::poll(p + 1, 1, 50);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id;
    {
      std::lock_guard<std::mutex> l(mu);
      id = next_id++;
      conns[id].fd = fd;
      peak_conns = std::max(peak_conns, conns.size());
    }
    auto self = shared_from_this();
    if (!SpawnThread("api-conn", [self, id, fd] { self->serveConn(id, fd); })) {
      std::lock_guard<std::mutex> l(mu);
      conns.erase(id);
      ::close(fd);
    }
  }
  acc.close(ec);
  return finish(Error());
}

Error HTTPServer::Impl::shutdown(const Ctx& ctx) {
  uint64_t reg = ctx->OnDone([this] {
    { std::lock_guard<std::mutex> l(mu); }
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  stopping = true;
  closing = true;
  wake(accept_wake);
  for (auto& [id, c] : conns) {
    if (!c.active) ::shutdown(c.fd, SHUT_RDWR);
  }
  cv.notify_all();
  cv.wait(l, [&] { return !serving || ctx->Done(); });
  cv.wait(l, [&] { return active == 0 || ctx->Done(); });
  Error result;
  if (active != 0 || serving) {
    abortAllLocked();
    result = ctx->Err();
  }
  l.unlock();
  ctx->Unregister(reg);
  return result;
}

HTTPServer::HTTPServer(std::string addr, Handler handler, HTTPServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler), limits)) {}

HTTPServer::~HTTPServer() {
  {
    std::unique_lock<std::mutex> l(impl_->mu);
    impl_->stopping = true;
    impl_->closing = true;
    wake(impl_->accept_wake);
    impl_->abortAllLocked();
    impl_->cv.notify_all();
    // Connection tasks run the handler, which may refer to whatever owns this server.
    impl_->cv.wait(l, [&] { return impl_->conns.empty() && !impl_->serving; });
    impl_->watcher_quit = true;
  }
  wake(impl_->watch_wake);
  impl_->watcher.Join();
}

Error HTTPServer::ListenAndServe() { return impl_->serve(); }

Error HTTPServer::Shutdown(const Ctx& ctx) { return impl_->shutdown(ctx); }

uint16_t HTTPServer::Port() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->port;
}

uint16_t HTTPServer::WaitListening(Duration timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [&] { return impl_->listen_done; });
  return impl_->port;
}

const std::string& HTTPServer::Addr() const { return impl_->addr; }

}  // namespace kavro::api
