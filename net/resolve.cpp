#include "net/resolve.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/loop.h"

namespace kavro::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The blocking look-up, on a pool thread. Asio's synchronous resolve runs getaddrinfo in the
// calling thread (only its asynchronous one keeps a thread of its own) and reports failures in
// its own codes; no flags, so a host with only loopback configured still finds its names.
Endpoints lookup(const std::string& host, const std::string& port, boost::system::error_code& ec) {
  tcp::resolver resolver(loop::IO());
  auto results = resolver.resolve(host, port, tcp::resolver::flags(), ec);
  Endpoints eps;
  if (ec) return eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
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
