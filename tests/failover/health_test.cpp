// Health checks: targets, the ping command, the score walk, the held tick and the wait on a
// full event queue, on a manual clock.
#include "failover/health.h"

#include <future>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "tests/failover/fake_router.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"

namespace kavro::failover {
namespace {

using namespace std::chrono_literals;
using fake::Eventually;
using fake::FakeRouter;
using Strings = std::vector<std::string>;

WANInterface wanRecord(bool routePresent, std::string gateway = "192.0.2.1") {
  return WANInterface{"wan", "eth1", std::move(gateway), 10, "dhcp", {}, false, "", routePresent};
}

TEST(PingTargets, GatewayFirstThenTargetsOnce) {
  EXPECT_EQ(buildPingTargets({"8.8.8.8", "1.1.1.1"}, wanRecord(true)), (Strings{"192.0.2.1", "8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(buildPingTargets({"8.8.8.8", "192.0.2.1", " "}, wanRecord(true)), (Strings{"192.0.2.1", "8.8.8.8"}));
  EXPECT_EQ(buildPingTargets({"8.8.8.8"}, wanRecord(true, "")), (Strings{"8.8.8.8"}));
  EXPECT_EQ(buildPingTargets({}, wanRecord(true)), (Strings{"192.0.2.1"}));
}

TEST(PingCommand, ArgumentsTimeoutAndError) {
  struct Case {
    Duration timeout;
    const char* want;
  };
  for (const auto& c : {Case{2s, "2"}, Case{1200ms, "2"}, Case{300ms, "1"}, Case{0s, "1"}, Case{-5s, "1"},
                        Case{1ns, "1"}, Case{3s + 1ns, "4"}})
    EXPECT_EQ(pingTimeoutSeconds(c.timeout), c.want);

  std::vector<Strings> calls;
  Error failWith;
  auto runPing = [&](const Ctx&, const Strings& args, DoneFn done) {
    calls.push_back(args);
    loop::Post([done = std::move(done), e = failWith] { done(e); });
  };
  auto ping = [&](const WANInterface& w) {
    std::promise<Error> p;
    testutil::RunOnLoop([&] { pingWithCommand(Background(), "198.51.100.7", 1500ms, w, runPing, [&](Error e) { p.set_value(e); }); });
    return p.get_future().get();
  };
  EXPECT_FALSE(ping(wanRecord(true)));
  WANInterface noDevice = wanRecord(true);
  noDevice.Device = "";
  failWith = Error::New("exit status 1");
  Error e = ping(noDevice);
  EXPECT_EQ(e.text(), "ping 198.51.100.7 via : exit status 1");
  EXPECT_TRUE(e.Is(failWith));
  EXPECT_EQ(calls, (std::vector<Strings>{{"-c", "1", "-W", "2", "-I", "eth1", "198.51.100.7"},
                                         {"-c", "1", "-W", "2", "198.51.100.7"}}));
}

// A checker on a manual clock against the router in memory, driven on the loop.
class Checker : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = FakeRouter::New();
    sys_ = router_->Sys();
    cfg_ = DefaultConfig();
    cfg_.PingTargets = {"8.8.8.8"};
  }
  void TearDown() override {
    testutil::RunOnLoop([&] {
      if (c_) c_->Stop();
    });
    Eventually([&] { return router_->HeldPings() == 0; });
  }
  std::shared_ptr<HealthChecker> make(bool routePresent, EventChannel* ch = nullptr) {
    testutil::RunOnLoop([&] { c_ = NewHealthChecker(ch ? ch : &events_, wanRecord(routePresent), cfg_, time_, sys_->pingTarget); });
    return c_;
  }
  // One check, run to its end on the loop; the events it sent.
  std::vector<Event> check() {
    std::promise<void> done;
    testutil::RunOnLoop([&] { c_->runCheck(Background(), [&] { done.set_value(); }); });
    done.get_future().wait();
    std::vector<Event> out;
    testutil::RunOnLoop([&] {
      while (auto e = events_.Receive()) out.push_back(*e);
    });
    return out;
  }
  void reach(bool up) { router_->SetReachable("", "192.0.2.1", up); }

  std::shared_ptr<FakeRouter> router_;
  std::shared_ptr<const System> sys_;
  Config cfg_;
  ManualTime time_;
  EventChannel events_;
  std::shared_ptr<HealthChecker> c_;
};

TEST_F(Checker, ScoreWalkWithThresholds) {
  struct Case {
    std::string name;
    int64_t down, up;
    bool routePresent;
    std::string results;  // '+' success, '-' failure
    Strings events;       // in order, "" for a check without event
    int64_t finalScore;
    bool online;
  };
  const Case cases[] = {
      {"full and healthy, failures down to 0", 5, 5, true, "----------", {"", "", "", "", "disconnecting", "", "", "", "", "disconnected"}, 0, false},
      {"from 0, successes up", 5, 5, false, "++++++", {"", "", "", "", "connecting", "connected"}, 6, true},
      {"one and one", 1, 1, true, "--++", {"disconnecting", "disconnected", "connecting", "connected"}, 2, true},
      {"success at full and failure at 0 change nothing", 2, 2, true, "+", {""}, 4, true},
      {"failure at 0", 2, 2, false, "-", {""}, 0, false},
      {"alternating from down never comes up", 3, 3, false, "+-+-+-+-", {"", "", "", "", "", "", "", ""}, 0, false},
      {"a second downward crossing reports again", 2, 3, true, "--+-", {"", "disconnecting", "", "disconnecting"}, 3, true},
      {"down and back", 2, 3, true, "-----++++",
       {"", "disconnecting", "", "", "disconnected", "", "", "connecting", "connected"}, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.DownThreshold = c.down;
    cfg_.UpThreshold = c.up;
    make(c.routePresent);
    EXPECT_EQ(c_->score(), c.routePresent ? c.down + c.up : 0);
    Strings got;
    for (char r : c.results) {
      reach(r == '+');
      auto evs = check();
      ASSERT_LE(evs.size(), 1u);
      got.push_back(evs.empty() ? "" : evs[0].Type);
      if (!evs.empty()) {
        EXPECT_EQ(evs[0].Interface, "wan");
        EXPECT_EQ(evs[0].Device, "eth1");
      }
    }
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(c_->score(), c.finalScore);
    EXPECT_EQ(c_->online(), c.online);
  }
}

TEST_F(Checker, WithoutChannelStateStillChanges) {
  cfg_.DownThreshold = cfg_.UpThreshold = 1;
  testutil::RunOnLoop([&] { c_ = NewHealthChecker(nullptr, wanRecord(true), cfg_, time_, sys_->pingTarget); });
  reach(false);
  check();
  check();
  EXPECT_FALSE(c_->online());
}

TEST_F(Checker, AttemptsPerTargetInOrderAndSequenceWraps) {
  cfg_.PingCount = 3;
  cfg_.PingTargets = {"198.51.100.1", "198.51.100.2"};
  std::vector<std::pair<std::string, uint16_t>> seen;
  auto ping = sys_->pingTarget;
  auto recording = [&](const Ctx& ctx, const std::string& target, Duration t, uint16_t id, uint16_t seq,
                       const WANInterface& w, DoneFn done) {
    seen.emplace_back(target, seq);
    ping(ctx, target, t, id, seq, w, std::move(done));
  };
  testutil::RunOnLoop([&] { c_ = NewHealthChecker(&events_, wanRecord(true), cfg_, time_, recording); });
  EXPECT_EQ(c_->identifier(), static_cast<uint16_t>(::getpid() & 0xffff));
  router_->SetReachable("", "198.51.100.2", true);
  testutil::RunOnLoop([&] { c_->setSequence(65534); });
  check();
  using P = std::pair<std::string, uint16_t>;
  EXPECT_EQ(seen, (std::vector<P>{{"192.0.2.1", 65535}, {"192.0.2.1", 0}, {"192.0.2.1", 1},
                                  {"198.51.100.1", 2}, {"198.51.100.1", 3}, {"198.51.100.1", 4},
                                  {"198.51.100.2", 5}}));
  EXPECT_EQ(c_->score(), 10);  // succeeded at the third target
}

TEST_F(Checker, ChecksAtOnceThenEveryIntervalAndHoldsOneTick) {
  cfg_.CheckInterval = 5s;
  make(true);
  reach(true);
  router_->HoldPings(true);
  testutil::RunOnLoop([&] { c_->Run(Background()); });
  ASSERT_TRUE(Eventually([&] { return router_->HeldPings() == 1; }));  // the first check at once
  // Three ticks while the ping hangs: one is held, the others are dropped, no ping piles up.
  time_.Advance(5s);
  time_.Advance(5s);
  time_.Advance(5s);
  EXPECT_EQ(router_->Pings(), 1u);
  router_->HoldPings(false);
  // The held tick starts the next check as soon as the first one ends.
  ASSERT_TRUE(Eventually([&] { return router_->Pings() == 2; }));
  testutil::DrainLoop();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(router_->Pings(), 2u);
  // Then one check per tick again, on the original phase.
  time_.Advance(4999ms);
  testutil::DrainLoop();
  EXPECT_EQ(router_->Pings(), 2u);
  time_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return router_->Pings() == 3; }));
}

TEST_F(Checker, StopEndsTheChecksAndARunningOneIsNotRecorded) {
  cfg_.DownThreshold = cfg_.UpThreshold = 1;
  make(true);
  reach(false);
  router_->HoldPings(true);
  bool quiet = false;
  testutil::RunOnLoop([&] {
    c_->SetOnQuiet([&] { quiet = true; });
    c_->Run(Background());
  });
  ASSERT_TRUE(Eventually([&] { return router_->HeldPings() == 1; }));
  testutil::RunOnLoop([&] { c_->Stop(); });
  EXPECT_TRUE(c_->Checking());
  router_->HoldPings(false);
  ASSERT_TRUE(Eventually([&] {
    bool q = false;
    testutil::RunOnLoop([&] { q = quiet && !c_->Checking(); });
    return q;
  }));
  EXPECT_EQ(c_->score(), 2);
  time_.Advance(60s);
  EXPECT_EQ(router_->Pings(), 1u);
  testutil::RunOnLoop([&] { EXPECT_EQ(events_.Size(), 0u); });
}

TEST(EventQueue, ASenderWaitsOnAFullQueueAndEntersInOrder) {
  EventChannel ch(2);
  std::vector<int> accepted;
  int ready = 0;
  testutil::RunOnLoop([&] {
    ch.SetOnReady([&] { ++ready; });
    EXPECT_TRUE(ch.Send({"connected", "a", ""}, [] { ADD_FAILURE(); }));
    EXPECT_TRUE(ch.Send({"connected", "b", ""}, [] { ADD_FAILURE(); }));
    EXPECT_FALSE(ch.Send({"connected", "c", ""}, [&] { accepted.push_back(3); }));
    EXPECT_FALSE(ch.Send({"connected", "d", ""}, [&] { accepted.push_back(4); }));
    EXPECT_EQ(ch.Size(), 2u);
    EXPECT_EQ(ch.Waiting(), 2u);
    EXPECT_EQ(ch.Receive()->Interface, "a");
  });
  testutil::DrainLoop();
  testutil::RunOnLoop([&] {
    EXPECT_EQ(accepted, (std::vector<int>{3}));
    EXPECT_EQ(ch.Receive()->Interface, "b");
    EXPECT_EQ(ch.Receive()->Interface, "c");
    EXPECT_EQ(ch.Receive()->Interface, "d");
    EXPECT_FALSE(ch.Receive());
    EXPECT_EQ(ready, 2);
  });
  testutil::DrainLoop();
  EXPECT_EQ(accepted, (std::vector<int>{3, 4}));
}

// A checker whose event finds the engine's queue full does not check again until the engine
// has taken it.
TEST_F(Checker, AFullQueueHoldsTheCheckerBack) {
  cfg_.DownThreshold = cfg_.UpThreshold = 1;
  cfg_.PingTargets = {};  // one ping per check: the gateway
  EventChannel full(1);
  testutil::RunOnLoop([&] { EXPECT_TRUE(full.Send({"x", "other", ""}, nullptr)); });
  make(true, &full);
  reach(false);
  testutil::RunOnLoop([&] { c_->Run(Background()); });
  // Its first failure reports "disconnecting", which waits.
  ASSERT_TRUE(Eventually([&] {
    size_t w = 0;
    testutil::RunOnLoop([&] { w = full.Waiting(); });
    return w == 1;
  }));
  for (int i = 0; i < 4; ++i) time_.Advance(5s);
  testutil::DrainLoop();
  EXPECT_EQ(router_->Pings(), 1u);
  testutil::RunOnLoop([&] {
    EXPECT_TRUE(c_->Checking());
    EXPECT_EQ(full.Receive()->Interface, "other");
  });
  // Taken: the held tick runs the next check, which reports "disconnected".
  ASSERT_TRUE(Eventually([&] { return router_->Pings() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    size_t w = 1;
    testutil::RunOnLoop([&] { w = full.Waiting(); });
    return w == 1;
  }));
  testutil::RunOnLoop([&] {
    EXPECT_EQ(full.Receive()->Type, "disconnecting");
  });
  ASSERT_TRUE(Eventually([&] {
    std::optional<Event> e;
    testutil::RunOnLoop([&] { e = full.Receive(); });
    return e && e->Type == "disconnected";
  }));
}

}  // namespace
}  // namespace kavro::failover
