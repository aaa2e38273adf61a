#include "http/server.h"

#ifdef KAVRO_HAVE_MALLOC_TRIM
#endif
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>

#include "core/init.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/session.h"
#include "logger/logger.h"
#include "net/resolve.h"

namespace kavro::http {

namespace {

// When the last of more than this many concurrent connections ends, free heap is trimmed.
constexpr size_t kBurstConnections = 8;
// Out of descriptors or memory: accepting pauses this long instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Descriptors kept free of connections for the rest of the agent (its own outbound requests,
// tools it runs, files it writes), and how many waiting connections make room at a time.
constexpr int kReservedDescriptors = 64;
constexpr size_t kEvictBatch = 16;

Error listenError(const std::string& addr, std::string_view step, const boost::system::error_code& ec) {
  std::string cause = ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message();
  return Error::New("listen tcp " + addr + ": " + std::string(step) + ": " + cause);
}

// Where "host:port" asks to listen: the port, and the host without brackets (empty: every
// address), or the address's error.
struct ListenAddr {
  std::string host;
  std::string port_text;
  uint16_t port = 0;
};

Result<ListenAddr> parseListen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New("listen tcp " + addr + ": address " + addr + ": missing port in address");
  ListenAddr la;
  la.host = addr.substr(0, colon);
  la.port_text = addr.substr(colon + 1);
  if (la.host.size() >= 2 && la.host.front() == '[' && la.host.back() == ']') la.host = la.host.substr(1, la.host.size() - 2);
  auto port = text::ParseInt(la.port_text);
  if (!port || *port < 0 || *port > 65535) return Error::New("listen tcp " + addr + ": address " + la.port_text + ": invalid port");
  la.port = static_cast<uint16_t>(*port);
  return la;
}

// Thousands of connections need thousands of descriptors: the soft limit goes up to the hard
// one. The limit then in force, or 0 when unknown or unbounded.
int raiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  });
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 30)) return 0;
  return static_cast<int>(rl.rlim_cur);
}

}  // namespace

Server::State::State(std::string a, Router r, Options o)
    : addr(std::move(a)),
      router(std::move(r)),
      limits(o.limits),
      time(o.time ? o.time : &SystemTime()),
      serve_failed(std::move(o.serve_failed)) {
  std::tie(base, cancel_base) = WithCancel(Background());
}

Server::State::~State() { cancel_base(); }

void Server::State::accept() {
  if (!acceptor || !acceptor->is_open()) return;
  acceptor->async_accept([self = shared_from_this()](const boost::system::error_code& ec, Socket sock) {
    if (!self->acceptor || !self->acceptor->is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
      // Connections still sending a request give way to the one waiting to be accepted.
      if (out_of_descriptors && self->evictReaders(kEvictBatch) > 0) return self->accept();
      if (out_of_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        // The logger writes a run of these once with its count.
        logger::Warn("Accept failed", {{"addr", self->addr}, {"error", ErrnoText(ec.value())}});
        if (!self->accept_backoff) self->accept_backoff = SystemTime().NewTimer();
        self->accept_backoff->ArmAfter(kAcceptBackoff, [self] { self->accept(); });
        return;
      }
      // A listener that is no listener any more (shut down or closed behind our back) will
      // never accept again; anything else was about one connection that was gone before we
      // took it.
      if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor ||
          ec == asio::error::not_socket) {
        return self->acceptFailed(ec);
      }
      return self->accept();
    }
    // Near the descriptor limit, the connections that have waited longest for their request to
    // arrive make room, so that accepting keeps working and a client that sends its request
    // gets through.
    if (self->descriptor_bound > 0 && sock.native_handle() >= self->descriptor_bound) self->evictReaders(kEvictBatch);
    if (self->limits.max_connections && self->sessions.size() >= self->limits.max_connections) {
      boost::system::error_code cec;
      sock.close(cec);
      return self->accept();
    }
    auto s = std::make_shared<Session>(self, std::move(sock));
    ++self->alive;
    self->sessions.emplace(s.get(), s);
    self->open = self->sessions.size();
    self->peak_sessions = std::max(self->peak_sessions, self->sessions.size());
    s->Start();
    self->accept();
  });
}

void Server::State::acceptFailed(const boost::system::error_code& ec) {
  boost::system::error_code ignored;
  std::string where = addr;
  if (auto ep = acceptor->local_endpoint(ignored); !ignored) {
    std::string ip = ep.address().to_string();
    where = (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
  }
  Error err = Error::New("accept tcp " + where + ": " + ErrnoText(ec.value()));
  logger::Error("Listener failed", {{"addr", addr}, {"error", err}});
  acceptor->close(ignored);
  auto fn = std::move(serve_failed);
  serve_failed = nullptr;
  if (fn) fn(err);
}

void Server::State::sessionEnded(Session* s) {
  sessions.erase(s);
  open = sessions.size();
}

void Server::State::sessionGone() {
  // Counted at destruction: a closed session still holds its buffers until its last pending
  // operation has completed.
  if (--alive == 0 && peak_sessions > kBurstConnections) {
    peak_sessions = 0;
    // The heap grew for the burst; its free pages go back now that the server is idle.
    GiveBackFreeMemory();
  }
}

void Server::State::closeIdle() {
  std::vector<std::shared_ptr<Session>> idle;
  for (auto& [p, w] : sessions) {
    auto s = w.lock();
    if (s && s->Idle()) idle.push_back(std::move(s));
  }
  for (auto& s : idle) s->Close();
}

size_t Server::State::evictReaders(size_t n) {
  std::vector<std::pair<Clock::time_point, std::shared_ptr<Session>>> readers;
  readers.reserve(sessions.size());
  for (auto& [p, w] : sessions) {
    auto s = w.lock();
    if (!s) continue;
    if (auto since = s->ReadingSince()) readers.emplace_back(*since, std::move(s));
  }
  n = std::min(n, readers.size());
  std::partial_sort(readers.begin(), readers.begin() + static_cast<std::ptrdiff_t>(n), readers.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) readers[i].second->Close();
  return n;
}

void Server::State::endOpenEnded() {
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->EndOpenEnded();
}

void Server::State::abortAll() {
  cancel_base();
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->Close();
}

void Server::State::requestBegan() { ++active; }

void Server::State::requestEnded() {
  // Only a stop waits for the count to reach zero: nothing more per request otherwise.
  if (--active == 0 && stopping_flag.load() && !stops.empty()) {
    loop::Post([self = shared_from_this()] { self->drained(); });
  }
}

void Server::State::drained() {
  if (active.load() != 0 || stops.empty()) return;
  // Connections that finished their last reply close by themselves; any still idle go now.
  closeIdle();
  auto all = std::move(stops);
  stops.clear();
  for (auto& st : all) {
    if (st->reg) st->ctx->Unregister(st->reg);
    st->done(Error());
  }
}

void Server::State::stopExpired(const std::shared_ptr<Stop>& st) {
  auto it = std::find(stops.begin(), stops.end(), st);
  if (it == stops.end()) return;  // drained first
  stops.erase(it);
  // The requests' contexts end and their connections close.
  abortAll();
  st->done(st->ctx->Err());
}

bool Server::State::handlerBegan() { return !destroyed.load(); }

Server::Server(std::string addr, Router router, Options opts)
    : s_(std::make_shared<State>(std::move(addr), std::move(router), opts)) {}

Server::~Server() {
  {
    std::lock_guard l(s_->mu);
    s_->stopping = true;
    s_->stopping_flag = true;
  }
  s_->closing = true;
  s_->destroyed = true;
  // The connections end on the loop; nothing here waits for it to get there, as the last
  // reference may go on a thread that holds a lock the loop takes.
  auto close = [s = s_] {
    if (s->acceptor) {
      boost::system::error_code ec;
      s->acceptor->close(ec);
    }
    s->abortAll();
  };
  if (loop::OnLoop()) close();
  else loop::Post(std::move(close));
  // No handler starts from here on. Those running now are not waited for: each holds the
  // state, and with it the router and what the router holds, until it returns; its reply then
  // finds its connection closed.
}

void Server::Listen(std::function<void(Error)> done) {
  auto s = s_;
  auto report = [done = std::move(done)](Error err) mutable {
    auto fn = std::move(done);
    if (fn) fn(std::move(err));
  };
  int limit = raiseDescriptorLimit();
  auto la = parseListen(s->addr);
  if (!la) {
    loop::Post([report, err = la.error()]() mutable { report(err); });
    return;
  }
  auto open = [s, limit, report](std::vector<tcp::endpoint> eps) mutable {
    if (limit > 2 * kReservedDescriptors) s->descriptor_bound = limit - kReservedDescriptors;
    report(s->listenOn(eps));
  };
  if (la->host.empty()) {
    // Every address: IPv6 first, which on Linux also takes IPv4.
    std::vector<tcp::endpoint> eps{{tcp::v6(), la->port}, {tcp::v4(), la->port}};
    loop::Post([open, eps = std::move(eps)]() mutable { open(std::move(eps)); });
    return;
  }
  // A literal is answered without the pool; a name is looked up there, never on the loop. The
  // server's own context ends the look-up when the server goes first.
  std::string host = la->host;
  net::Resolve(s->base, host, la->port_text,
               [s, host, open, report](const boost::system::error_code& ec, net::Endpoints found) mutable {
                 if (s->stopping_flag.load()) return report(Error());
                 if (ec || found.empty())
                   return report(Error::New("listen tcp " + s->addr + ": lookup " + host + ": no such host"));
                 // The first address the name resolves to, IPv4 before IPv6.
                 auto it = std::find_if(found.begin(), found.end(), [](const auto& ep) { return ep.address().is_v4(); });
                 open({it != found.end() ? *it : found.front()});
               });
}

Error Server::State::listenOn(const std::vector<tcp::endpoint>& eps) {
  {
    std::lock_guard l(mu);
    // Shut down (or gone) before listening: nothing is ever accepted.
    if (stopping) return Error();
  }
  acceptor.emplace(loop::Executor());
  Acceptor& acc = *acceptor;
  boost::system::error_code ec;
  Error err;
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto& ep = eps[i];
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) {
      // A host without IPv6 falls back to IPv4 for "every address".
      if (i + 1 < eps.size()) continue;
      err = listenError(addr, "socket", ec);
      break;
    }
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      err = listenError(addr, "bind", ec);
      break;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) err = listenError(addr, "listen", ec);
    break;
  }
  if (err) {
    acc.close(ec);
    acceptor.reset();
    return err;
  }
  {
    std::lock_guard l(mu);
    port = acc.local_endpoint(ec).port();
  }
  accept();
  return Error();
}

void Server::Shutdown(const Ctx& ctx, std::function<void(Error)> done) {
  {
    std::lock_guard l(s_->mu);
    s_->stopping = true;
    s_->stopping_flag = true;
  }
  s_->closing = true;
  loop::Post([s = s_, ctx, done = std::move(done)]() mutable {
    if (s->acceptor) {
      boost::system::error_code ec;
      s->acceptor->close(ec);
    }
    s->closeIdle();
    s->endOpenEnded();
    auto st = std::make_shared<State::Stop>();
    st->ctx = ctx;
    st->done = std::move(done);
    s->stops.push_back(st);
    if (s->active.load() == 0) return s->drained();
    // The context's end is taken to the loop, where it cuts the stop short unless the
    // requests drained first.
    st->reg = ctx->OnDone([s, st] { loop::Post([s, st] { s->stopExpired(st); }); });
  });
}

uint16_t Server::Port() const {
  std::lock_guard l(s_->mu);
  return s_->port;
}

const std::string& Server::Addr() const { return s_->addr; }

size_t Server::Connections() const { return s_->open.load(); }

}  // namespace kavro::http
