#include "net/resolve.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/loop.h"
#include "tests/testutil/eventually.h"

namespace kavro::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Outcome {
  boost::system::error_code ec;
  Endpoints eps;
  bool on_loop = false;
  int calls = 0;
};

// Collects one look-up's completion; a second completion shows up in calls.
struct Waiter {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<Outcome> out = std::make_shared<Outcome>();
  std::shared_ptr<std::promise<void>> first = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = first->get_future().share();

  ResolveDone Fn() {
    return [mu = mu, out = out, first = first](const boost::system::error_code& ec, Endpoints eps) {
      std::lock_guard l(*mu);
      if (++out->calls == 1) {
        out->ec = ec;
        out->eps = std::move(eps);
        out->on_loop = loop::OnLoop();
        first->set_value();
      }
    };
  }
  bool Wait(std::chrono::milliseconds d = 10s) const { return done.wait_for(d) == std::future_status::ready; }
  Outcome Get() const {
    std::lock_guard l(*mu);
    return *out;
  }
};

// Every thread of the pool's ordinary lane busy until this goes.
class PoolHeld {
 public:
  PoolHeld() : s_(std::make_shared<State>()) {
    for (size_t i = 0; i + 1 < loop::kPoolThreads; ++i) {
      loop::Blocking([s = s_] {
        std::unique_lock l(s->mu);
        ++s->held;
        s->cv.notify_all();
        s->cv.wait(l, [&] { return s->open; });
        --s->held;
      });
    }
    std::unique_lock l(s_->mu);
    s_->cv.wait_for(l, 10s, [&] { return s_->held + 1 == static_cast<int>(loop::kPoolThreads); });
  }
  ~PoolHeld() {
    std::lock_guard l(s_->mu);
    s_->open = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool open = false;
  };
  std::shared_ptr<State> s_;
};

size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

TEST(Resolve, AnswersOnTheLoop) {
  // "localhost" comes from the hosts file: no look-up leaves the machine.
  struct Case {
    const char* name;
    const char* host;
    const char* port;
    boost::system::error_code ec;
    bool any_loopback;
  } cases[] = {
      {"IPv4 literal", "127.0.0.1", "8080", {}, true},
      {"IPv6 literal", "::1", "443", {}, true},
      {"name from the hosts file", "localhost", "80", {}, true},
      {"service by name", "localhost", "http", {}, true},
      {"unknown service", "localhost", "no-such-service-kavro", asio::error::service_not_found, false},
      {"literal with unknown service", "127.0.0.1", "no-such-service-kavro", asio::error::service_not_found, false},
  };
  for (const auto& c : cases) {
    Waiter w;
    Resolve(Background(), c.host, c.port, w.Fn());
    ASSERT_TRUE(w.Wait()) << c.name;
    Outcome o = w.Get();
    EXPECT_TRUE(o.on_loop) << c.name;
    EXPECT_EQ(o.ec, c.ec) << c.name << ": " << o.ec.message();
    if (!c.any_loopback) {
      EXPECT_TRUE(o.eps.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(o.eps.empty()) << c.name;
    for (const auto& ep : o.eps) EXPECT_TRUE(ep.address().is_loopback()) << c.name << ": " << ep.address().to_string();
    if (std::string(c.port) == "http") EXPECT_EQ(o.eps[0].port(), 80) << c.name;
    else EXPECT_EQ(o.eps[0].port(), std::stoi(c.port)) << c.name;
  }
  // The error texts are those of asio's resolver.
  EXPECT_EQ(boost::system::error_code(asio::error::service_not_found).message(), "Service not found");
}

TEST(Resolve, ALiteralNeedsNoPoolThreadAndANameWaitsForOne) {
  std::optional<PoolHeld> held(std::in_place);
  Waiter literal, name;
  Resolve(Background(), "192.0.2.7", "81", literal.Fn());
  Resolve(Background(), "localhost", "81", name.Fn());
  ASSERT_TRUE(literal.Wait());
  Outcome o = literal.Get();
  EXPECT_FALSE(o.ec);
  ASSERT_EQ(o.eps.size(), 1u);
  EXPECT_EQ(o.eps[0].address().to_string(), "192.0.2.7");
  EXPECT_EQ(o.eps[0].port(), 81);
  // The name's look-up waits for a thread of the pool, and gets one once the pool frees up.
  EXPECT_FALSE(name.Wait(200ms));
  held.reset();
  ASSERT_TRUE(name.Wait());
  EXPECT_FALSE(name.Get().ec);
  EXPECT_FALSE(name.Get().eps.empty());
}

TEST(Resolve, ItsContextEndsItOnce) {
  struct Case {
    const char* name;
    bool before;  // the context ended before the call, else while the look-up waits
  } cases[] = {{"ended before", true}, {"ended while waiting", false}};
  for (const auto& c : cases) {
    Waiter w;
    {
      std::optional<PoolHeld> held(std::in_place);
      auto [ctx, cancel] = WithCancel(Background());
      if (c.before) cancel();
      Resolve(ctx, "localhost", "80", w.Fn());
      if (!c.before) {
        EXPECT_FALSE(w.Wait(100ms)) << c.name;
        cancel();
      }
      // Answered while the pool is still busy: nothing waits for the look-up.
      ASSERT_TRUE(w.Wait()) << c.name;
      Outcome o = w.Get();
      EXPECT_EQ(o.ec, asio::error::operation_aborted) << c.name;
      EXPECT_TRUE(o.eps.empty()) << c.name;
      EXPECT_TRUE(o.on_loop) << c.name;
    }
    // The pool got to the queued look-up: it completes nothing a second time.
    std::promise<void> after;
    loop::Blocking([&after] { loop::Post([&after] { after.set_value(); }); });
    after.get_future().wait();
    EXPECT_EQ(w.Get().calls, 1) << c.name;
  }
}

TEST(Resolve, StartsNoThreadOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime keeps a background thread of its own in the process";
#endif
  std::promise<void> warm;
  loop::Post([&warm] { warm.set_value(); });
  warm.get_future().wait();
  const size_t before = threadCount(), pool_before = loop::PoolStats().pool_threads;
  for (int i = 0; i < 3; ++i) {
    Waiter w;
    Resolve(Background(), "localhost", "80", w.Fn());
    ASSERT_TRUE(w.Wait());
    EXPECT_FALSE(w.Get().ec);
  }
  // Only the pool may have grown (a thread of its own would stay, as asio's resolver's does).
  EXPECT_EQ(threadCount() - before, loop::PoolStats().pool_threads - pool_before);
}

}  // namespace
}  // namespace kavro::net
