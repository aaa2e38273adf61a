#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/loop.h"

namespace kavro::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// getaddrinfo's failures as asio's resolver reports them.
boost::system::error_code lookupError(int rc, int saved_errno) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
#if !defined(EAI_NONAME) || EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    case EAI_SYSTEM:
      return {saved_errno, boost::system::system_category()};
    default:
      return asio::error::host_not_found;
  }
}

// The blocking look-up, on a pool thread.
Endpoints lookup(const std::string& host, const std::string& port, boost::system::error_code& ec) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  errno = 0;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
  if (rc != 0) {
    ec = lookupError(rc, errno);
    return {};
  }
  Endpoints eps;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    eps.push_back(ep);
  }
  ::freeaddrinfo(res);
  if (eps.empty()) ec = asio::error::host_not_found;
  return eps;
}

// One look-up: whichever comes first, its outcome or its context's end, completes it.
struct Op {
  ResolveDone done;  // loop only
  Ctx ctx;
  uint64_t reg = 0;
  std::mutex mu;     // guards reg against the registration racing the context's end
  std::atomic<bool> ended{false};

  // On the loop.
  void complete(const boost::system::error_code& ec, Endpoints eps) {
    if (!done) return;
    ResolveDone fn = std::move(done);
    done = nullptr;
    ended = true;
    uint64_t id;
    {
      std::lock_guard l(mu);
      id = std::exchange(reg, 0);
    }
    if (id) ctx->Unregister(id);
    fn(ec, std::move(eps));
  }
};

}  // namespace

void Resolve(const Ctx& ctx, std::string host, std::string port, ResolveDone done) {
  uint16_t number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  const bool numeric_port = !port.empty() && perr == std::errc() && end == port.data() + port.size();
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  if (!aec && numeric_port) {
    loop::Post([done = std::move(done), ep = tcp::endpoint(addr, number)] { done({}, Endpoints{ep}); });
    return;
  }
  auto op = std::make_shared<Op>();
  op->done = std::move(done);
  op->ctx = ctx;
  uint64_t id = ctx->OnDone([op] { loop::Post([op] { op->complete(asio::error::operation_aborted, {}); }); });
  bool stale;
  {
    std::lock_guard l(op->mu);
    stale = op->ended.load();
    if (!stale) op->reg = id;
  }
  if (stale && id) ctx->Unregister(id);
  if (ctx->Done()) return;  // the abort is on its way
  bool taken = loop::Blocking([op, host = std::move(host), port = std::move(port)] {
    // A look-up whose context ended while it waited for a thread is not made.
    if (op->ended.load() || op->ctx->Done()) return;
    boost::system::error_code ec;
    Endpoints eps = lookup(host, port, ec);
    loop::Post([op, ec, eps = std::move(eps)]() mutable { op->complete(ec, std::move(eps)); });
  });
  if (!taken) loop::Post([op] { op->complete(asio::error::no_memory, {}); });
}

}  // namespace kavro::net
