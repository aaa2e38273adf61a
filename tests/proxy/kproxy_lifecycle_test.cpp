// Proxy sessions through the manager's own calls: a start without the replace flag leaves the
// proxy before it serving until its own idle end, and sessions opened, replaced and stopped in
// quick succession while every idle monitor ticks each millisecond and requests run never hang.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "proxy/manager.h"
#include "tests/api/test_client.h"
#include "tests/proxy/page_device.h"

namespace kavro::proxy {
namespace {

using namespace std::chrono_literals;

KproxyDeps routerDeps(TimeSource* time) {
  KproxyDeps deps;
  deps.enumerate = [] {
    return Result<std::vector<tuya::NetworkInterface>>(
        std::vector<tuya::NetworkInterface>{{"br-lan", "192.168.1.1", "192.168.1.1/24", "192.168.1.0/24", ""}});
  };
  deps.time = time;
  return deps;
}

StartRequest startOf(const std::string& upstream, int64_t ttl, bool replace) {
  StartRequest req;
  req.Upstream = upstream;
  req.TTL = ttl;
  req.ReplaceExisting = replace;
  return req;
}

int statusThrough(int64_t port) {
  return apitest::Fetch(static_cast<uint16_t>(port), "GET", "/", {{"Host", "127.0.0.1"}}).status;
}

TEST(KproxyLifecycle, AStartWithoutReplaceLeavesTheOldProxyServingUntilItsIdleEnd) {
  proxytest::PageDevice dev("sid=1");
  ManualTime time;
  auto m = KproxyManager::New(nullptr, routerDeps(&time));

  auto [a, a_status] = m->Start(startOf(dev.Self(), 10, false), "127.0.0.1");
  ASSERT_EQ(a_status, 202);
  auto [b, b_status] = m->Start(startOf(dev.Self(), 30, false), "127.0.0.1");
  ASSERT_EQ(b_status, 202);
  int64_t a_port = a.Session->PublicPort, b_port = b.Session->PublicPort;
  ASSERT_NE(a_port, b_port);

  // Untracked, the first proxy still serves.
  EXPECT_EQ(statusThrough(a_port), 200);
  EXPECT_EQ(statusThrough(b_port), 200);

  // Its idle end closes it and leaves the tracked session as it was.
  time.Advance(10s);
  loop::Drain();
  EXPECT_EQ(statusThrough(a_port), 0);
  EXPECT_EQ(statusThrough(b_port), 200);
  KproxySnapshot now = m->Status();
  EXPECT_TRUE(now.Active);
  ASSERT_TRUE(now.Session);
  EXPECT_EQ(now.Session->SessionID, b.Session->SessionID);
  EXPECT_EQ(now.Session->State, "ready");

  // A replacing start closes the tracked proxy at once.
  auto [c, c_status] = m->Start(startOf(dev.Self(), 30, true), "127.0.0.1");
  ASSERT_EQ(c_status, 202);
  EXPECT_EQ(statusThrough(b_port), 0);
  EXPECT_EQ(statusThrough(c.Session->PublicPort), 200);

  // A start without the flag, then the agent's shutdown: every proxy it holds is closed.
  auto [d, d_status] = m->Start(startOf(dev.Self(), 30, false), "127.0.0.1");
  ASSERT_EQ(d_status, 202);
  m->Shutdown();
  EXPECT_EQ(statusThrough(c.Session->PublicPort), 0);
  EXPECT_EQ(statusThrough(d.Session->PublicPort), 0);
}

// Stops the process when body has not returned in time: a deadlock fails the test instead of
// holding the suite until its time-out.
void underWatchdog(std::chrono::seconds limit, std::function<void()> body) {
  std::promise<void> finished;
  auto f = finished.get_future();
  std::thread t([&] {
    body();
    finished.set_value();
  });
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: no progress within %llds, threads are stuck\n", static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  t.join();
}

TEST(KproxyLifecycle, OpeningReplacingAndStoppingUnderTickingMonitorsNeverHangs) {
  proxytest::PageDevice dev("sid=1");
  KproxyDeps deps = routerDeps(nullptr);
  // Monitors tick every millisecond: each proxy is idle after 2 ms.
  deps.create = [](std::string_view upstream, std::string iface, Duration) {
    return NewDynamicProxy(upstream, std::move(iface), 2ms);
  };
  auto m = KproxyManager::New(nullptr, std::move(deps));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> port{0};
  std::atomic<int> served{0};
  // Requests through whichever proxy is current.
  std::thread client([&] {
    while (!stop) {
      if (int64_t p = port.load(); p > 0 && statusThrough(p) == 200) ++served;
    }
  });
  // The loop asks for the manager's state and subscribes, as the update manager's tick and
  // stream clients do.
  std::thread loop_side([&] {
    while (!stop) {
      std::promise<void> step;
      loop::Post([&] {
        (void)m->Active();
        m->Unsubscribe(m->Subscribe([](const KproxySnapshot&, std::function<void()> written) { written(); }));
        step.set_value();
      });
      step.get_future().wait();
    }
  });

  int started = 0;
  underWatchdog(120s, [&] {
    for (int i = 0; i < 1000; ++i) {
      auto [snap, status] = m->Start(startOf(dev.Self(), 1, i % 2 == 0), "127.0.0.1");
      if (status == 202) {
        ++started;
        port = snap.Session->PublicPort;
      }
      if (i % 3 == 2) m->Stop();
    }
    m->Stop();
    m->Shutdown();
  });
  stop = true;
  client.join();
  loop_side.join();
  EXPECT_EQ(started, 1000);
  EXPECT_GT(served.load(), 0);
  EXPECT_FALSE(m->Active());
}

}  // namespace
}  // namespace kavro::proxy
