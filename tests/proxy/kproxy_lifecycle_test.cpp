// Proxy sessions through the manager's own calls: a start without the replace flag leaves the
// proxy before it serving until its own idle end, and sessions opened, replaced and stopped in
// quick succession while every idle monitor ticks each millisecond and requests run never hang.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "proxy/manager.h"
#include "tests/api/fake_sender.h"
#include "tests/api/test_client.h"
#include "tests/proxy/page_device.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/watchdog.h"

namespace kavro::proxy {
namespace {

using namespace std::chrono_literals;

std::vector<netinfo::NetworkInterface> routerInterfaces() {
  return {{"br-lan", "192.168.1.1", "192.168.1.1/24", "192.168.1.0/24", ""}};
}

KproxyDeps routerDeps(TimeSource* time) {
  KproxyDeps deps;
  deps.enumerate = [](netinfo::InterfacesDone done) { done(routerInterfaces()); };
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

// A start or a stop, its answer awaited.
std::pair<KproxySnapshot, int> startNow(KproxyManager& m, const StartRequest& req) {
  return testutil::Await<std::pair<KproxySnapshot, int>>([&](auto done) {
    m.Start(req, "127.0.0.1", [done](const KproxySnapshot& s, int status) { done({s, status}); });
  });
}

KproxySnapshot stopNow(KproxyManager& m) {
  return testutil::Await<KproxySnapshot>([&](auto done) { m.Stop(done); });
}

int statusThrough(int64_t port) {
  return apitest::Fetch(static_cast<uint16_t>(port), "GET", "/", {{"Host", "127.0.0.1"}}).status;
}

TEST(KproxyLifecycle, AStartWithoutReplaceLeavesTheOldProxyServingUntilItsIdleEnd) {
  proxytest::PageDevice dev("sid=1");
  ManualTime time;
  auto m = KproxyManager::New(nullptr, routerDeps(&time));

  auto [a, a_status] = startNow(*m, startOf(dev.Self(), 10, false));
  ASSERT_EQ(a_status, 202);
  auto [b, b_status] = startNow(*m, startOf(dev.Self(), 30, false));
  ASSERT_EQ(b_status, 202);
  int64_t a_port = a.Session->PublicPort, b_port = b.Session->PublicPort;
  ASSERT_NE(a_port, b_port);

  // Untracked, the first proxy still serves.
  EXPECT_EQ(statusThrough(a_port), 200);
  EXPECT_EQ(statusThrough(b_port), 200);

  // Its idle end closes it and leaves the tracked session as it was.
  time.Advance(10s);
  testutil::DrainLoop();
  EXPECT_EQ(statusThrough(a_port), 0);
  EXPECT_EQ(statusThrough(b_port), 200);
  KproxySnapshot now = m->Status(routerInterfaces());
  EXPECT_TRUE(now.Active);
  ASSERT_TRUE(now.Session);
  EXPECT_EQ(now.Session->SessionID, b.Session->SessionID);
  EXPECT_EQ(now.Session->State, "ready");

  // A replacing start closes the tracked proxy at once.
  auto [c, c_status] = startNow(*m, startOf(dev.Self(), 30, true));
  ASSERT_EQ(c_status, 202);
  EXPECT_EQ(statusThrough(b_port), 0);
  EXPECT_EQ(statusThrough(c.Session->PublicPort), 200);

  // A start without the flag, then the agent's shutdown: every proxy it holds is closed.
  auto [d, d_status] = startNow(*m, startOf(dev.Self(), 30, false));
  ASSERT_EQ(d_status, 202);
  m->Shutdown();
  EXPECT_EQ(statusThrough(c.Session->PublicPort), 0);
  EXPECT_EQ(statusThrough(d.Session->PublicPort), 0);
}

// Shuts down this process's listening socket on port, as a failing network stack would: the
// socket stays open, but accepting on it fails for good. False when there is none.
bool breakListener(int64_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    socklen_t alen = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    int bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (bound != port) continue;
    found = ::shutdown(fd, SHUT_RD) == 0;
    break;
  }
  ::closedir(dir);
  return found;
}

TEST(KproxyLifecycle, AListenerThatFailsEndsTheSessionFailedWithItsError) {
  proxytest::PageDevice dev("sid=1");
  auto link = std::make_shared<apitest::RecordingSender>();
  auto m = KproxyManager::New(link, routerDeps(nullptr));
  auto [s, status] = startNow(*m, startOf(dev.Self(), 300, true));
  ASSERT_EQ(status, 202);
  std::string id = s.Session->SessionID;
  ASSERT_TRUE(breakListener(s.Session->PublicPort));

  // The end arrives as a panel update: the session, inactive, failed with the listener's error.
  json::OrderedJson ended;
  ASSERT_TRUE(link->WaitFor(2, 10s));
  ended = link->Sent().back();
  EXPECT_EQ(ended["event"], "kproxy_update");
  const auto& data = ended["data"];
  EXPECT_FALSE(data["active"].get<bool>());
  EXPECT_EQ(data["session"]["session_id"], id);
  EXPECT_EQ(data["session"]["state"], "failed");
  std::string detail = data["session"]["detail"];
  EXPECT_EQ(detail, "accept tcp [::]:" + std::to_string(s.Session->PublicPort) + ": invalid argument");
  ASSERT_FALSE(data["logs"].empty());
  EXPECT_EQ(data["logs"].back(), detail);
  EXPECT_EQ(data["sequence"].get<int64_t>(), s.Sequence + 1);
  EXPECT_FALSE(m->Active());
  // Nothing of the proxy is left serving, and a stop after it is an ordinary one.
  EXPECT_EQ(statusThrough(s.Session->PublicPort), 0);
  EXPECT_FALSE(stopNow(*m).Active);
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
  testutil::UnderWatchdog(120s, [&] {
    for (int i = 0; i < 1000; ++i) {
      auto [snap, status] = startNow(*m, startOf(dev.Self(), 1, i % 2 == 0));
      if (status == 202) {
        ++started;
        port = snap.Session->PublicPort;
      }
      if (i % 3 == 2) stopNow(*m);
    }
    stopNow(*m);
    m->Shutdown();
  });
  stop = true;
  client.join();
  loop_side.join();
  EXPECT_EQ(started, 1000);
  EXPECT_GT(served.load(), 0);
  EXPECT_FALSE(m->Active());
}

// The loop asks for a start and, before the proxy can have listened (within the same step), for
// a stop or the agent's shutdown.
TEST(KproxyLifecycle, AStopOrShutdownAskedWhileAStartListensNeverLeavesItServing) {
  proxytest::PageDevice dev("sid=1");
  struct Answers {
    std::promise<std::pair<KproxySnapshot, int>> started;
    std::promise<KproxySnapshot> stopped;
  };
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "stop");
    auto m = KproxyManager::New(nullptr, routerDeps(nullptr));
    auto a = std::make_shared<Answers>();
    auto started = a->started.get_future();
    auto stopped = a->stopped.get_future();
    loop::Post([&, a] {
      m->Start(startOf(dev.Self(), 300, true), "127.0.0.1",
               [a](const KproxySnapshot& snap, int status) { a->started.set_value({snap, status}); });
      if (shutdown) m->Shutdown();
      else m->Stop([a](const KproxySnapshot& snap) { a->stopped.set_value(snap); });
    });
    auto [snap, status] = started.get();
    ASSERT_TRUE(snap.Session);
    if (shutdown) {
      // The proxy closed before it listened: the start fails with that.
      EXPECT_EQ(status, 422);
      EXPECT_EQ(snap.Session->State, "failed");
      EXPECT_EQ(snap.Session->Detail, "proxy closed before listening");
    } else {
      // The stop takes its turn after the start: the proxy started, then stopped.
      EXPECT_EQ(status, 202);
      EXPECT_EQ(snap.Session->State, "ready");
      KproxySnapshot after = stopped.get();
      EXPECT_FALSE(after.Active);
      EXPECT_GT(after.Sequence, snap.Sequence);
      EXPECT_EQ(statusThrough(snap.Session->PublicPort), 0);
    }
    EXPECT_FALSE(m->Active());
    EXPECT_FALSE(m->Status(routerInterfaces()).Active);
  }
}

// The agent's shutdown comes while a start still waits for the interface list: nothing is left
// listening once the list arrives.
TEST(KproxyLifecycle, AShutdownWhileTheInterfacesAreListedLeavesNothingToStart) {
  proxytest::PageDevice dev("sid=1");
  auto listing = std::make_shared<std::promise<netinfo::InterfacesDone>>();
  auto held = listing->get_future();
  KproxyDeps deps = routerDeps(nullptr);
  deps.enumerate = [listing](netinfo::InterfacesDone done) { listing->set_value(std::move(done)); };
  auto m = KproxyManager::New(nullptr, deps);
  std::promise<std::pair<KproxySnapshot, int>> started;
  auto answer = started.get_future();
  m->Start(startOf(dev.Self(), 300, true), "127.0.0.1",
           [&started](const KproxySnapshot& snap, int status) { started.set_value({snap, status}); });
  netinfo::InterfacesDone list = held.get();
  m->Shutdown();
  loop::Post([list] { list(routerInterfaces()); });
  auto [snap, status] = answer.get();
  EXPECT_EQ(status, 422);
  ASSERT_TRUE(snap.Session);
  EXPECT_EQ(snap.Session->Detail, "proxy closed before listening");
  EXPECT_FALSE(m->Active());
}

}  // namespace
}  // namespace kavro::proxy
