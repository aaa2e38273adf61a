// The engine against the router in memory, on a manual clock: start-up, failover and back, the
// state file, the low-bandwidth mode and the safety reboot.
#include "failover/engine.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "failover/connectivity.h"
#include "tests/failover/fake_router.h"
#include "tests/testutil/manual_time.h"

namespace kavro::failover {
namespace {

using namespace std::chrono_literals;
using fake::Eventually;
using fake::FakeRouter;
using fake::LogFile;
using Strings = std::vector<std::string>;

constexpr int64_t kWallStart = 1767225600;  // ManualTime's wall clock at its start

const char* kTwoWANs =
    "network.lan=interface\nnetwork.lan.device='br-lan'\nnetwork.lan.metric='1'\n"
    "network.wan=interface\nnetwork.wan.device='eth1'\nnetwork.wan.proto='dhcp'\nnetwork.wan.metric='10'\n"
    "network.wan.dns='192.0.2.53'\n"
    "network.wanb=interface\nnetwork.wanb.device='eth2'\nnetwork.wanb.proto='dhcp'\nnetwork.wanb.metric='20'\n"
    "network.wanb.dns='198.51.100.53' '198.51.100.54'\n";

// A wall clock in 2023, for the clock guard.
class Clock2023 final : public TimeSource {
 public:
  Clock::time_point Now() const override { return t.Now(); }
  WallClock::time_point WallNow() const override { return t.WallNow() - std::chrono::hours(24 * 365 * 3); }
  std::unique_ptr<Timer> NewTimer() override { return t.NewTimer(); }
  ManualTime t;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = FakeRouter::New();
    cfg_ = DefaultConfig();
    cfg_.Enabled = true;
    cfg_.CheckInterval = 5s;
    cfg_.DownThreshold = 2;
    cfg_.UpThreshold = 2;
    cfg_.StartupDelay = 0s;
    cfg_.PingTargets = {};
    cfg_.SafetyRebootEnabled = false;
    router_->SetUCI("network", kTwoWANs);
    router_->SetRoutes({{"192.0.2.1", "eth1", 10, "", ""}, {"198.51.100.1", "eth2", 20, "", ""}});
    router_->SetReachable("eth1", "192.0.2.1", true);
    router_->SetReachable("eth2", "198.51.100.1", true);
    router_->SetScript(kDefaultUserScript);
  }
  void TearDown() override {
    stop();
    fake::WaitForPool();
  }

  void start(TimeSource* time = nullptr) {
    launch(time);
    settle();
  }
  // Runs the engine without waiting for it to settle.
  void launch(TimeSource* time = nullptr) {
    engine_ = NewEngine(log_.get(), cfg_, EngineOptions{time ? time : &time_, router_->Sys()});
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    exited_ = std::make_shared<std::promise<Error>>();
    engine_->Run(ctx, [p = exited_](Error e) { p->set_value(e); });
    exit_ = exited_->get_future();
  }
  Error stop() {
    if (!engine_) return {};
    cancel_();
    EXPECT_EQ(exit_.wait_for(5s), std::future_status::ready);
    engine_.reset();
    return exit_.get();
  }
  void settle() { ASSERT_TRUE(Eventually([&] { return engine_->Quiet(); })); }
  // n check intervals, each run to quiet.
  void step(int n = 1, TimeSource* time = nullptr) {
    for (int i = 0; i < n; ++i) {
      if (auto* c = dynamic_cast<Clock2023*>(time)) {
        c->t.Advance(cfg_.CheckInterval);
      } else {
        time_.Advance(cfg_.CheckInterval);
      }
      settle();
    }
  }
  json::Json state() {
    auto text = router_->File(kStateFile);
    if (!text) return nullptr;
    auto j = json::Parse(*text);
    return j ? *j : nullptr;
  }
  size_t logged(const std::string& msg) { return log_.Count({"msg=\"" + msg + "\""}); }
  // Indexes of needles in the command record, in order; fails when one is missing or out of order.
  void expectInOrder(const Strings& needles) {
    auto cmds = router_->Commands();
    size_t at = 0;
    for (const auto& n : needles) {
      auto it = std::find(cmds.begin() + static_cast<long>(at), cmds.end(), n);
      ASSERT_NE(it, cmds.end()) << "missing or out of order: " << n << "\nin:\n" << text::Join(cmds, "\n");
      at = static_cast<size_t>(it - cmds.begin()) + 1;
    }
  }

  std::shared_ptr<FakeRouter> router_;
  Config cfg_;
  ManualTime time_;
  LogFile log_;
  std::shared_ptr<Engine> engine_;
  CancelFn cancel_;
  std::shared_ptr<std::promise<Error>> exited_;
  std::future<Error> exit_;
};

TEST_F(EngineTest, StartTakesRoutesAsTheyAreAndWritesStateAndDNS) {
  start();
  EXPECT_EQ(engine_->OnlineSet(), (std::map<std::string, bool>{{"wan", true}, {"wanb", true}}));
  EXPECT_TRUE(router_->Commands("ip ").empty());
  EXPECT_TRUE(router_->Commands("conntrack").empty());
  EXPECT_EQ(*router_->File(kStateFile), R"({"last_reboot_ts":0,"conn_restored":true,"interfaces":{"wan":{"online":true,"since":)" +
                                            std::to_string(kWallStart) + R"(},"wanb":{"online":true,"since":)" +
                                            std::to_string(kWallStart) + "}}}");
  EXPECT_FALSE(router_->File(kStateTempFile));
  EXPECT_EQ(router_->File(kDNSFile), std::string(kDNSHeader) +
                                         "nameserver 192.0.2.53\nnameserver 198.51.100.53\nnameserver 198.51.100.54\n");
  expectInOrder({"mkdir /etc/kavro-agent 493", "writeStateFile /etc/kavro-agent/failover.json.tmp 420",
                 "writeFile /tmp/resolv.conf.d/resolv.conf.auto 420"});
  EXPECT_EQ(log_.Count({"msg=\"Failover engine starting\"", "component=failover", "interfaces=2", "check_interval=5s",
                        "down_threshold=2", "up_threshold=2", "startup_delay=0s", "safety_reboot_enabled=false"}),
            1u);
  EXPECT_EQ(log_.Count({"msg=\"Interface connected at startup\"", "interface=wan", "device=eth1"}), 1u);
  EXPECT_EQ(logged("low-bandwidth mode deactivated"), 1u);
  EXPECT_EQ(logged("Marked connectivity as restored in failover state"), 0u);
  // Every line of the engine says where it comes from.
  for (const auto& line : text::Split(log_.Text(), '\n')) {
    if (!line.empty()) {
      EXPECT_NE(line.find("component=failover"), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(stop());
  EXPECT_EQ(logged("Failover engine stopped"), 1u);
}

TEST_F(EngineTest, StartAfterASafetyRebootMarksConnectivityRestored) {
  router_->SetFile(kStateFile, R"({"last_reboot_ts":1767000000,"conn_restored":false})");
  start();
  EXPECT_EQ(logged("Marked connectivity as restored in failover state"), 1u);
  auto st = state();
  EXPECT_EQ(st["last_reboot_ts"], 1767000000);
  EXPECT_EQ(st["conn_restored"], true);
  // A broken file counts as the defaults and is replaced.
  stop();
  router_->SetFile(kStateFile, "{broken");
  start();
  EXPECT_EQ(logged("Failed to parse failover state file, using defaults"), 1u);
  EXPECT_EQ(state()["conn_restored"], true);
}

TEST_F(EngineTest, PrimaryFailsOverToBackupAndComesBack) {
  start();
  router_->ClearCommands();
  router_->SetDeviceUp("eth1", false);
  step();  // score 3 of 4
  EXPECT_EQ(logged("Failover event"), 0u);
  step();  // 2: disconnecting
  EXPECT_EQ(log_.Count({"level=WARN", "msg=\"Interface degrading\"", "interface=wan", "device=eth1"}), 1u);
  EXPECT_TRUE(router_->Commands("ip ").empty());
  step(2);  // 0: disconnected
  EXPECT_EQ(log_.Count({"msg=\"Failover event\"", "event=disconnected", "interface=wan", "device=eth1"}), 1u);
  EXPECT_EQ(router_->Routes(), (std::vector<Route>{{"198.51.100.1", "eth2", 20, "", ""}}));
  EXPECT_EQ(router_->File(kDNSFile), std::string(kDNSHeader) + "nameserver 198.51.100.53\nnameserver 198.51.100.54\n");
  // The effects in the order the engine decided them.
  expectInOrder({"ip route del default via 192.0.2.1 dev eth1 metric 10", "conntrack -F",
                 "writeFile /tmp/resolv.conf.d/resolv.conf.auto 420",
                 "writeStateFile /etc/kavro-agent/failover.json.tmp 420"});
  EXPECT_EQ(log_.Count({"msg=\"Conntrack state changed\"", "interface=wan", "event=disconnected"}), 1u);
  EXPECT_EQ(log_.Count({"msg=\"DNS state changed\"", "interface=wan", "event=disconnected"}), 1u);
  EXPECT_EQ(log_.Count({"msg=\"Route state changed\"", "mode=normal"}), 1u);
  auto wan = state()["interfaces"]["wan"];
  EXPECT_EQ(wan["online"], false);
  EXPECT_EQ(wan["gateway"], "192.0.2.1");
  EXPECT_EQ(wan["device"], "eth1");
  EXPECT_EQ(wan["metric"], 10);
  EXPECT_EQ(state()["interfaces"]["wanb"], json::Json({{"online", true}, {"since", kWallStart + 20}}));
  // The hook ran for both reports, with the event's values.
  ASSERT_TRUE(Eventually([&] { return router_->ScriptRuns().size() == 2; }));
  EXPECT_EQ(router_->ScriptRuns()[1].env, (Strings{"ACTION=disconnected", "INTERFACE=wan", "DEVICE=eth1",
                                                   "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
  EXPECT_EQ(router_->ScriptRuns()[0].env[0], "ACTION=disconnecting");

  // Back: connecting at 2, connected at 3.
  router_->SetDeviceUp("eth1", true);
  step(2);
  EXPECT_EQ(log_.Count({"msg=\"Interface recovering\"", "interface=wan"}), 1u);
  EXPECT_EQ(router_->Routes().size(), 1u);
  step();
  EXPECT_EQ(log_.Count({"msg=\"Failover event\"", "event=connected", "interface=wan"}), 1u);
  EXPECT_EQ(router_->Commands("ip route add"), (Strings{"ip route add default via 192.0.2.1 dev eth1 metric 10"}));
  EXPECT_EQ(router_->Routes().size(), 2u);
  EXPECT_EQ(router_->File(kDNSFile), std::string(kDNSHeader) +
                                         "nameserver 192.0.2.53\nnameserver 198.51.100.53\nnameserver 198.51.100.54\n");
  // Back, so nothing to remember any more.
  EXPECT_EQ(state()["interfaces"]["wan"], json::Json({{"online", true}, {"since", kWallStart + 35}}));
  ASSERT_TRUE(Eventually([&] { return router_->ScriptRuns().size() == 4; }));
  EXPECT_EQ(router_->ScriptRuns()[3].env[0], "ACTION=connected");
}

TEST_F(EngineTest, ARouteThatIsAlreadyThereIsNotAddedAgain) {
  // A static gateway without a route at discovery: the WAN starts down.
  router_->SetUCI("network", std::string(kTwoWANs) + "network.wan.gateway='192.0.2.1'\n");
  router_->SetRoutes({{"198.51.100.1", "eth2", 20, "", ""}});
  start();
  EXPECT_EQ(engine_->OnlineSet()["wan"], false);
  // Someone puts the very route back before the checker sees the WAN up.
  router_->SetRoutes({{"192.0.2.1", "eth1", 10, "", ""}, {"198.51.100.1", "eth2", 20, "", ""}});
  router_->ClearCommands();
  step(3);
  EXPECT_EQ(log_.Count({"msg=\"Failover event\"", "event=connected"}), 1u);
  EXPECT_TRUE(router_->Commands("ip ").empty());
  EXPECT_EQ(router_->Commands("conntrack"), (Strings{"conntrack -F"}));
  EXPECT_EQ(router_->Commands("writeFile").size(), 1u);
  ASSERT_TRUE(Eventually([&] { return router_->ScriptRuns().size() == 2; }));
}

TEST_F(EngineTest, FailuresOfTheEffectsAreLoggedAndTheLoopGoesOn) {
  start();
  router_->Fail("runIP");
  router_->Fail("runConntrack");
  router_->Fail("writeFile");
  router_->Fail("writeStateFile");
  router_->Fail("runScript");
  router_->SetDeviceUp("eth1", false);
  step(4);
  EXPECT_EQ(log_.Count({"msg=\"Failed to remove default route\"", "interface=wan", "error=\"exit status 2\""}), 1u);
  EXPECT_EQ(log_.Count({"msg=\"Failed to flush conntrack\"", "interface=wan"}), 1u);
  EXPECT_EQ(log_.Count({"msg=\"Failed to update DNS\"", "interface=wan"}), 1u);
  EXPECT_EQ(logged("Failed to persist failover state"), 2u);
  EXPECT_TRUE(Eventually([&] {
    return log_.Count({"msg=\"User script failed\"", "script=/etc/kavro-agent/failover.user", "action=disconnected",
                       "interface=wan", "error=\"exit status 3\""}) == 1;
  }));
  // Marked down all the same.
  EXPECT_EQ(engine_->OnlineSet()["wan"], false);
}

TEST_F(EngineTest, LowBandwidthModeFollowsTheWANsUpAndRetriesAfterAFailure) {
  router_->SetUCI("network", std::string(kTwoWANs) + "network.wanb.proto='qmi'\n");
  cfg_.LowBandwidth = {{"wanb", {"firewall.cam", "firewall.@rule[4]"}, {"collectd"}},
                       {"other", {"firewall.cam"}, {}}};
  start();
  // The first evaluation applies the normal mode.
  EXPECT_EQ(router_->Commands("uci set"), (Strings{"uci set firewall.cam.enabled=0", "uci set firewall.@rule[4].enabled=0"}));
  EXPECT_EQ(router_->Commands("uci commit"), (Strings{"uci commit firewall"}));
  EXPECT_EQ(router_->Commands("service"), (Strings{"service collectd restart"}));
  router_->ClearCommands();

  // Only the cellular WAN left, and the service command fails: tried again at the next event.
  router_->Fail("serviceControl");
  router_->SetDeviceUp("eth1", false);
  step(4);
  EXPECT_EQ(log_.Count({"msg=\"Route state changed\"", "mode=low-bandwidth-only"}), 1u);
  EXPECT_EQ(log_.Count({"msg=\"Failed to apply low-bandwidth mode\"", "active=true"}), 1u);
  EXPECT_EQ(logged("low-bandwidth mode activated"), 0u);
  router_->Fail("serviceControl", false);
  router_->ClearCommands();
  router_->SetDeviceUp("eth1", true);
  step(2);  // "connecting" re-evaluates while only the cellular WAN is up
  EXPECT_EQ(logged("low-bandwidth mode activated"), 1u);
  EXPECT_EQ(router_->Commands("uci set"), (Strings{"uci set firewall.cam.enabled=1", "uci set firewall.@rule[4].enabled=1"}));
  EXPECT_EQ(router_->Commands("service"), (Strings{"service collectd stop"}));
  router_->ClearCommands();
  step();  // connected: the normal WAN is back
  EXPECT_EQ(logged("low-bandwidth mode deactivated"), 2u);
  EXPECT_EQ(router_->Commands("service"), (Strings{"service collectd restart"}));
  router_->ClearCommands();
  // No change, no commands.
  router_->SetDeviceUp("eth2", false);
  step(2);
  EXPECT_EQ(log_.Count({"msg=\"Failover event\"", "event=disconnecting", "interface=wanb"}), 1u);
  EXPECT_TRUE(router_->Commands("service").empty());
  EXPECT_TRUE(router_->Commands("uci").empty());
}

TEST_F(EngineTest, DiscoveryFailureEndsTheRun) {
  router_->SetUCI("network", "");
  router_->Fail("uciShow:network");
  engine_ = NewEngine(log_.get(), cfg_, EngineOptions{&time_, router_->Sys()});
  std::promise<Error> p;
  engine_->Run(Background(), [&](Error e) { p.set_value(e); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().text(), "uci show network: exit status 1");
  EXPECT_EQ(logged("Failover engine starting"), 0u);
  engine_.reset();
}

TEST_F(EngineTest, CancelDuringTheStartUpDelayEndsQuietlyWithoutChecks) {
  cfg_.StartupDelay = 30s;
  start();
  time_.Advance(29s);
  settle();
  EXPECT_EQ(router_->Pings(), 0u);
  EXPECT_FALSE(stop());
  EXPECT_EQ(logged("Failover engine stopped"), 0u);
  EXPECT_EQ(time_.Pending(), 0u);

  // Over the delay, the checks start.
  start();
  time_.Advance(30s);
  settle();
  EXPECT_EQ(router_->Pings(), 2u);
}

// Stopped while its start-up steps run, an engine without a start-up delay still goes through
// monitoring's end: "Failover engine stopped", and no check.
TEST_F(EngineTest, StopDuringTheStartUpStepsSaysStopped) {
  auto gate = std::make_shared<std::promise<void>>();
  auto released = gate->get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  System sys = *router_->Sys();
  sys.mkdirAll = [orig = sys.mkdirAll, released, entered](const std::string& path, mode_t mode) {
    *entered = true;
    released.wait();
    return orig(path, mode);
  };
  engine_ = NewEngine(log_.get(), cfg_, EngineOptions{&time_, std::make_shared<const System>(sys)});
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  exited_ = std::make_shared<std::promise<Error>>();
  engine_->Run(ctx, [p = exited_](Error e) { p->set_value(e); });
  exit_ = exited_->get_future();
  ASSERT_TRUE(Eventually([&] { return entered->load(); }));
  cancel_();
  gate->set_value();
  ASSERT_EQ(exit_.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(exit_.get());
  engine_.reset();
  EXPECT_EQ(logged("Failover engine stopped"), 1u);
  EXPECT_EQ(router_->Pings(), 0u);
}

// Only a route the engine took away is remembered: one netifd had dropped already, or one whose
// removal failed, is not, so a restart never tracks the WAN through a gateway from the past.
TEST_F(EngineTest, OnlyARouteThatWasRemovedIsRemembered) {
  struct Case {
    const char* name;
    std::function<void(FakeRouter&)> before;
    size_t trackedAfterRestart;
  } cases[] = {
      {"route already gone",
       [](FakeRouter& r) { r.SetRoutes({{"198.51.100.1", "eth2", 20, "", ""}}); }, 1},
      {"removal fails", [](FakeRouter& r) { r.Fail("runIP"); }, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();  // a router of its own
    start();
    k.before(*router_);
    router_->SetDeviceUp("eth1", false);
    step(4);
    ASSERT_EQ(engine_->OnlineSet()["wan"], false);
    auto wan = state()["interfaces"]["wan"];
    EXPECT_EQ(wan["online"], false);
    EXPECT_EQ(wan.count("gateway"), 0u) << wan;
    stop();

    router_->Fail("runIP", false);
    start();
    EXPECT_EQ(engine_->Interfaces().size(), k.trackedAfterRestart);
    EXPECT_EQ(state()["interfaces"]["wan"].count("gateway"), 0u);
    stop();
  }
}

TEST_F(EngineTest, StopWaitsForAPingInFlight) {
  start();
  router_->HoldPings(true);
  time_.Advance(cfg_.CheckInterval);
  ASSERT_TRUE(Eventually([&] { return router_->HeldPings() == 2; }));
  cancel_();
  EXPECT_EQ(exit_.wait_for(100ms), std::future_status::timeout);
  router_->HoldPings(false);
  ASSERT_EQ(exit_.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(exit_.get());
  engine_.reset();
  EXPECT_EQ(logged("Failover engine stopped"), 1u);
  EXPECT_EQ(time_.Pending(), 0u);
}

// The router's tools answer in a later loop step, as real ones do: the failover goes the same
// way and in the same order as with tools that answer inside the call.
TEST_F(EngineTest, ToolsAnsweringLaterGiveTheSameFailover) {
  router_->AnswerLater(true);
  start();
  router_->ClearCommands();
  router_->SetDeviceUp("eth1", false);
  step(4);
  EXPECT_EQ(router_->Routes(), (std::vector<Route>{{"198.51.100.1", "eth2", 20, "", ""}}));
  expectInOrder({"ip route del default via 192.0.2.1 dev eth1 metric 10", "conntrack -F",
                 "writeFile /tmp/resolv.conf.d/resolv.conf.auto 420",
                 "writeStateFile /etc/kavro-agent/failover.json.tmp 420"});
  EXPECT_EQ(log_.Count({"msg=\"Route state changed\"", "mode=normal"}), 1u);
  EXPECT_EQ(state()["interfaces"]["wan"]["gateway"], "192.0.2.1");
  router_->SetDeviceUp("eth1", true);
  step(3);
  EXPECT_EQ(router_->Routes().size(), 2u);
  EXPECT_EQ(log_.Count({"msg=\"Failover event\"", "event=connected", "interface=wan"}), 1u);
}

// A stop while a router tool runs, in discovery or in an event's steps: the engine reports its
// end only after the tool has answered and what follows it is over, and is not quiet until then.
TEST_F(EngineTest, StopWaitsForAToolInFlight) {
  for (bool duringEvent : {false, true}) {
    SCOPED_TRACE(duringEvent ? "route read of an event" : "discovery's uci read");
    SetUp();
    if (duringEvent) {
      start();
      router_->SetDeviceUp("eth1", false);
      step(3);
      router_->HoldTools(true);
      time_.Advance(cfg_.CheckInterval);
    } else {
      router_->HoldTools(true);
      launch();
    }
    ASSERT_TRUE(Eventually([&] { return router_->HeldTools() == 1; }));
    EXPECT_FALSE(engine_->Quiet());
    cancel_();
    EXPECT_EQ(exit_.wait_for(100ms), std::future_status::timeout);
    router_->HoldTools(false);
    ASSERT_EQ(exit_.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(exit_.get());
    engine_.reset();
    EXPECT_EQ(logged("Route state changed"), duringEvent ? 1u : 0u);
    EXPECT_EQ(time_.Pending(), 0u);
    fake::WaitForPool();
  }
}

// After the engine removed a WAN's route, a restart (a reload, or a new agent after an update)
// finds no route for it: what the state file remembers keeps the WAN tracked, and its route
// comes back when it answers again.
TEST_F(EngineTest, ARemovedRouteComesBackAfterARestart) {
  start();
  router_->SetDeviceUp("eth1", false);
  step(4);
  ASSERT_EQ(router_->Routes().size(), 1u);
  stop();

  router_->ClearCommands();
  start();
  ASSERT_EQ(engine_->Interfaces().size(), 2u);
  EXPECT_EQ(engine_->OnlineSet()["wan"], false);
  EXPECT_EQ(state()["interfaces"]["wan"]["gateway"], "192.0.2.1");  // still remembered
  router_->SetDeviceUp("eth1", true);
  step(3);
  EXPECT_EQ(router_->Commands("ip route add"), (Strings{"ip route add default via 192.0.2.1 dev eth1 metric 10"}));
  EXPECT_EQ(state()["interfaces"]["wan"].count("gateway"), 0u);

  // Back and remembered no more: a later start tracks it from its route again.
  stop();
  start();
  EXPECT_EQ(engine_->OnlineSet()["wan"], true);
}

// ---- safety reboot --------------------------------------------------------------------------

class SafetyReboot : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    router_->SetUCI("network",
                    "network.wan=interface\nnetwork.wan.device='eth1'\nnetwork.wan.metric='10'\n");
    router_->SetRoutes({{"192.0.2.1", "eth1", 10, "", ""}});
    cfg_.SafetyRebootEnabled = true;
    cfg_.DownThreshold = cfg_.UpThreshold = 1;
    cfg_.CheckInterval = 10s;
    cfg_.OfflineThreshold = 60s;
    cfg_.RebootCooldown = 3600s;
  }
  size_t reboots() { return router_->Commands("reboot").size(); }
};

TEST_F(SafetyReboot, AllOfflineBeyondTheThresholdRebootsOnceThenTheGuardsHold) {
  start();
  router_->SetDeviceUp("eth1", false);
  step(2);  // disconnected at the second failure; the timer starts
  EXPECT_EQ(log_.Count({"level=WARN", "msg=\"All tracked interfaces offline, starting down timer\"", "threshold=1m0s"}), 1u);
  step(5);  // 50 s offline
  EXPECT_EQ(reboots(), 0u);
  step();  // 60 s
  EXPECT_EQ(reboots(), 1u);
  EXPECT_EQ(log_.Count({"level=ERROR", "msg=\"SAFETY REBOOT TRIGGERED - all interfaces offline beyond threshold\"",
                        "offline_for=1m0s", "last_reboot_ts=0"}),
            1u);
  auto st = state();
  int64_t rebootAt = kWallStart + 80;
  EXPECT_EQ(st["last_reboot_ts"], rebootAt);
  EXPECT_EQ(st["conn_restored"], false);
  // The reboot did not happen (a stand-in): the connectivity flag blocks another, its notice at
  // most every 300 s.
  step(60);
  EXPECT_EQ(reboots(), 1u);
  EXPECT_EQ(logged("Reboot blocked: connectivity never restored since last safety reboot"), 2u);
  stop();

  // The next start counts connectivity as restored; the cooldown spaces the next reboot.
  start();
  EXPECT_EQ(logged("Marked connectivity as restored in failover state"), 1u);
  step(7);
  EXPECT_EQ(reboots(), 1u);
  EXPECT_EQ(log_.Count({"msg=\"Reboot blocked: cooldown not met\"", "offline_for=1m0s"}), 1u);
  // 3600 s after the reboot.
  int64_t now = kWallStart + 80 + 600 + 70;
  step(static_cast<int>((rebootAt + 3600 - now + 9) / 10));
  EXPECT_EQ(reboots(), 2u);
  EXPECT_EQ(log_.Count({"msg=\"SAFETY REBOOT TRIGGERED - all interfaces offline beyond threshold\"",
                        "last_reboot_ts=" + std::to_string(rebootAt)}),
            1u);
}

TEST_F(SafetyReboot, AWANBackForOneTickResetsTheDownTimer) {
  start();
  router_->SetDeviceUp("eth1", false);
  step(5);  // down since 20 s, 30 s offline
  router_->SetDeviceUp("eth1", true);
  step(2);  // connecting, connected
  EXPECT_EQ(log_.Count({"msg=\"Connectivity restored, resetting down timer\"", "was_offline_for=50s"}), 1u);
  router_->SetDeviceUp("eth1", false);
  step(2 + 5);
  EXPECT_EQ(reboots(), 0u);
  EXPECT_EQ(logged("All tracked interfaces offline, starting down timer"), 2u);
  step();
  EXPECT_EQ(reboots(), 1u);
}

TEST_F(SafetyReboot, AWANThatStaysUpCostsNoReadOfTheStateFileButARebootIsMarkedRestoredAgain) {
  start();
  step();
  size_t reads = router_->Reads(kStateFile);
  step(30);
  EXPECT_EQ(router_->Reads(kStateFile), reads);

  router_->SetDeviceUp("eth1", false);
  step(2 + 6);
  ASSERT_EQ(reboots(), 1u);
  EXPECT_EQ(state()["conn_restored"], false);
  // The stand-in did not reboot: the WAN comes back in the same run and the record says so.
  router_->SetDeviceUp("eth1", true);
  step(2);
  EXPECT_EQ(state()["conn_restored"], true);
  EXPECT_EQ(logged("Marked connectivity as restored in failover state"), 1u);
  reads = router_->Reads(kStateFile);
  step(30);
  EXPECT_EQ(router_->Reads(kStateFile), reads);
}

TEST_F(SafetyReboot, AClockBefore2024NeverRebootsAndNotesItEveryFiveMinutes) {
  Clock2023 clock;
  start(&clock);
  router_->SetDeviceUp("eth1", false);
  step(2 + 6 + 70, &clock);  // 700 s beyond the threshold
  EXPECT_EQ(reboots(), 0u);
  EXPECT_EQ(log_.Count({"msg=\"System clock not synced (NTP), deferring reboot eligibility check\"", "year=2023"}), 3u);
  stop();
}

TEST_F(SafetyReboot, NoRebootWithoutItsRecord) {
  start();
  router_->Fail("writeStateFile");
  router_->SetDeviceUp("eth1", false);
  step(8);
  EXPECT_EQ(reboots(), 0u);
  EXPECT_EQ(logged("Failed to persist reboot state, aborting reboot"), 1u);
}

// A stop (a reload, the agent's end) while the reboot step runs, before the command is issued:
// no reboot, and the state file keeps no record of one, so the next engine waits out no
// cooldown and is not blocked by a connectivity flag.
TEST_F(SafetyReboot, AStopBeforeTheCommandLeavesNoRecord) {
  for (std::string at : {std::string("readFile:") + kStateFile, std::string("writeStateFile:") + kStateTempFile}) {
    SCOPED_TRACE(at);
    SetUp();  // a router of its own
    router_->SetFile(kStateFile, R"({"last_reboot_ts":1767000000,"conn_restored":true})");
    start();
    router_->SetDeviceUp("eth1", false);
    step(7);  // 50 s offline
    ASSERT_EQ(reboots(), 0u);
    router_->OnceAt(at, [cancel = cancel_] { cancel(); });
    time_.Advance(cfg_.CheckInterval);  // 60 s: the reboot step
    ASSERT_EQ(exit_.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(stop());
    EXPECT_EQ(reboots(), 0u);
    EXPECT_EQ(logged("Reboot command failed"), 0u);
    auto st = state();
    EXPECT_EQ(st["last_reboot_ts"], 1767000000);
    EXPECT_EQ(st["conn_restored"], true);
  }
}

TEST_F(SafetyReboot, DisabledSaysNothing) {
  cfg_.SafetyRebootEnabled = false;
  start();
  router_->SetDeviceUp("eth1", false);
  step(30);
  EXPECT_EQ(reboots(), 0u);
  EXPECT_EQ(logged("All tracked interfaces offline, starting down timer"), 0u);
}

// Stock WAN sections carry no "metric": nothing is tracked, which is not "every WAN offline".
TEST_F(SafetyReboot, NoTrackedWANDisarmsIt) {
  router_->SetUCI("network", "network.wan=interface\nnetwork.wan.device='eth1'\nnetwork.wan.proto='dhcp'\n");
  start();
  EXPECT_TRUE(engine_->Interfaces().empty());
  step(400);  // beyond the threshold and the cooldown
  EXPECT_EQ(reboots(), 0u);
  EXPECT_EQ(log_.Count({"level=WARN", "msg=\"No WAN interfaces tracked; safety reboot disarmed\""}), 1u);
  EXPECT_EQ(logged("All tracked interfaces offline, starting down timer"), 0u);
  EXPECT_EQ(log_.Count({"msg=\"Failover engine starting\"", "interfaces=0"}), 1u);
  // Once per engine start.
  stop();
  start();
  step();
  EXPECT_EQ(logged("No WAN interfaces tracked; safety reboot disarmed"), 2u);
}

}  // namespace
}  // namespace kavro::failover
