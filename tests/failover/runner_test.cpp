// The runner the agent owns: configuration from UCI or the keys, reloads through idle, stop.
#include "cmd/failover_runner.h"

#include <future>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "tests/failover/fake_router.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"

namespace kavro::cmd {
namespace {

using namespace std::chrono_literals;
using failover::fake::Eventually;
using failover::fake::FakeRouter;
using failover::fake::LogFile;
using Strings = std::vector<std::string>;

// The configuration keys with the defaults the command line gives them.
std::unique_ptr<config::Store> flagDefaults() {
  auto keys = std::make_unique<config::Store>();
  config::Store& s = *keys;
  s.getenv = [](const std::string&) { return std::nullopt; };
  auto def = [&](const char* key, const char* v) { s.SetDefault(key, {v, std::nullopt}); };
  def("failover.enabled", "false");
  def("failover.check_interval", "5");
  def("failover.ping_timeout", "2");
  def("failover.ping_count", "1");
  def("failover.down_threshold", "5");
  def("failover.up_threshold", "5");
  def("failover.startup_delay", "30");
  def("safety_reboot.enabled", "false");
  def("safety_reboot.offline_threshold", "600");
  def("safety_reboot.cooldown", "3600");
  def("failover.user_script", "/etc/kavro-agent/failover.user");
  return keys;
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = FakeRouter::New();
    router_->SetUCI("network", "network.wan=interface\nnetwork.wan.device='eth1'\nnetwork.wan.metric='10'\n");
    router_->SetRoutes({{"192.0.2.1", "eth1", 10, "", ""}});
    router_->SetReachable("eth1", "192.0.2.1", true);
    keys_ = flagDefaults();
    opts_.Time = &time_;
    opts_.Sys = router_->Sys();
    opts_.Keys = keys_.get();
    opts_.Log = log_.get();
  }
  void agentPackage(const std::string& options) {
    router_->SetUCI("kavro-agent", "kavro-agent.main=agent\nkavro-agent.main.failover_startup_delay='0'\n"
                                   + options);
  }
  size_t logged(const std::string& msg) { return log_.Count({"msg=\"" + msg + "\""}); }
  failover::Config load() {
    return testutil::Await<failover::Config>([&](std::function<void(failover::Config)> done) {
      loadFailoverConfig(Background(), opts_, std::move(done));
    });
  }
  static Error awaitReload(failoverRunner& r, const std::string& reason) {
    return testutil::AwaitDone([&](std::function<void(Error)> done) { r.Reload(reason, std::move(done)); });
  }
  // Asks for a stop; the future is ready once its done has run.
  static std::future<void> askStop(failoverRunner& r) {
    auto p = std::make_shared<std::promise<void>>();
    r.Stop([p] { p->set_value(); });
    return p->get_future();
  }

  std::shared_ptr<FakeRouter> router_;
  std::unique_ptr<config::Store> keys_;
  ManualTime time_;
  LogFile log_;
  FailoverRunnerOptions opts_;
};

TEST_F(Runner, FallbackToTheKeysWithTheSameMinimums) {
  // With the flags' defaults: the defaults but for the safety reboot.
  failover::Config want = failover::DefaultConfig();
  want.SafetyRebootEnabled = false;
  EXPECT_EQ(load(), want);
  EXPECT_EQ(log_.Count({"level=WARN", "msg=\"Falling back to CLI failover configuration\"", "component=failover",
                        "error=\"uci show kavro-agent: exit status 1\""}),
            1u);

  // A ping count or thresholds of 0 would remove every route and never bring one back.
  struct Case {
    const char* key;
    const char* value;
    std::function<void(failover::Config&)> want;
  };
  const Case cases[] = {
      {"failover.ping_count", "0", [](failover::Config&) {}},
      {"failover.down_threshold", "0", [](failover::Config& c) { c.DownThreshold = 1; }},
      {"failover.up_threshold", "-1", [](failover::Config& c) { c.UpThreshold = 1; }},
      {"failover.check_interval", "0", [](failover::Config&) {}},
      {"failover.ping_timeout", "0", [](failover::Config&) {}},
      {"failover.ping_count", "3", [](failover::Config& c) { c.PingCount = 3; }},
      {"failover.startup_delay", "0", [](failover::Config& c) { c.StartupDelay = 0s; }},
      {"failover.check_interval", "99999999999999", [](failover::Config&) {}},
      {"failover.enabled", "true", [](failover::Config& c) { c.Enabled = true; }},
      {"safety_reboot.enabled", "1", [](failover::Config& c) { c.SafetyRebootEnabled = true; }},
      {"safety_reboot.cooldown", "0", [](failover::Config& c) { c.RebootCooldown = 0s; }},
      {"failover.user_script", "", [](failover::Config&) {}},
      {"failover.user_script", "/root/hook", [](failover::Config& c) { c.UserScriptPath = "/root/hook"; }},
      {"failover.ping_targets", "9.9.9.9,1.0.0.1", [](failover::Config& c) { c.PingTargets = {"9.9.9.9", "1.0.0.1"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    keys_ = flagDefaults();
    keys_->SetFlag(c.key, {c.value, std::nullopt});
    opts_.Keys = keys_.get();
    failover::Config w = want;
    c.want(w);
    EXPECT_EQ(load(), w);
  }
}

TEST_F(Runner, UCIDecidesWhenThePackageExists) {
  keys_->SetFlag("failover.enabled", {"true", std::nullopt});
  router_->SetUCI("kavro-agent", "kavro-agent.x=other\n");
  failoverRunner r(Background(), opts_);
  EXPECT_FALSE(awaitReload(r, "startup"));
  EXPECT_FALSE(r.engine());
  EXPECT_EQ(log_.Count({"level=INFO", "msg=startup", "component=failover", "enabled=false"}), 1u);
  EXPECT_EQ(logged("Falling back to CLI failover configuration"), 0u);
}

TEST_F(Runner, ReloadStopsTheOldEngineBeforeTheNewOneStarts) {
  agentPackage("kavro-agent.main.failover_enabled='1'\nkavro-agent.main.failover_check_interval='7'\n");
  auto [parent, cancelParent] = WithCancel(Background());
  failoverRunner r(parent, opts_);
  EXPECT_FALSE(awaitReload(r, "startup"));
  EXPECT_EQ(log_.Count({"level=INFO", "msg=startup", "component=failover", "enabled=true", "check_interval=7s",
                        "down_threshold=5", "up_threshold=5", "startup_delay=0s", "safety_reboot_enabled=true"}),
            1u);
  ASSERT_TRUE(r.engine());
  ASSERT_TRUE(Eventually([&] { return logged("Failover engine starting") == 1; }));
  // Nothing but the runner refers to the engine from here: the reload must still see it end.
  ASSERT_TRUE(Eventually([&] { return r.engine()->Quiet(); }));

  agentPackage("kavro-agent.main.failover_enabled='1'\nkavro-agent.main.failover_check_interval='9'\n");
  EXPECT_FALSE(awaitReload(r, "config reload"));
  auto second = r.engine();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->config().CheckInterval, 9s);
  second.reset();
  ASSERT_TRUE(Eventually([&] { return logged("Failover engine starting") == 2; }));
  // In the log: the first engine's end, then the reload, then the second engine.
  std::string text = log_.Text();
  size_t stopped = text.find("msg=\"Failover engine stopped\"");
  size_t reload = text.find("msg=\"config reload\"");
  size_t starting2 = text.find("msg=\"Failover engine starting\"", text.find("msg=\"Failover engine starting\"") + 1);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(stopped, reload);
  EXPECT_LT(reload, starting2);

  // Disabled now: the engine stops and nothing runs after.
  agentPackage("kavro-agent.main.failover_enabled='0'\n");
  EXPECT_FALSE(awaitReload(r, "config reload"));
  EXPECT_FALSE(r.engine());
  EXPECT_EQ(logged("Failover engine stopped"), 2u);
  size_t pings = router_->Pings();
  time_.Advance(60s);
  testutil::DrainLoop();
  EXPECT_EQ(router_->Pings(), pings);
  cancelParent();
}

TEST_F(Runner, StopWaitsForTheEngineAndTwiceIsHarmless) {
  agentPackage("kavro-agent.main.failover_enabled='1'\n");
  failoverRunner r(Background(), opts_);
  EXPECT_FALSE(awaitReload(r, "startup"));
  auto engine = r.engine();
  ASSERT_TRUE(Eventually([&] { return engine->Quiet() && router_->Pings() == 1; }));
  router_->HoldPings(true);
  time_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return router_->HeldPings() == 1; }));
  auto stopped = askStop(r);
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  router_->HoldPings(false);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(engine->Quiet());
  EXPECT_EQ(logged("Failover engine stopped"), 1u);
  auto again = askStop(r);
  EXPECT_EQ(again.wait_for(1s), std::future_status::ready);
}

TEST_F(Runner, ADiscoveryErrorIsLoggedAndTheRunnerStaysUntilTheNextReload) {
  agentPackage("kavro-agent.main.failover_enabled='1'\n");
  router_->Fail("uciShow:network");
  failoverRunner r(Background(), opts_);
  EXPECT_FALSE(awaitReload(r, "startup"));
  ASSERT_TRUE(Eventually([&] {
    return log_.Count({"level=ERROR", "msg=\"Failover engine exited\"", "component=failover",
                       "error=\"uci show network: exit status 1\""}) == 1;
  }));
  EXPECT_TRUE(r.engine());
  askStop(r).get();
  EXPECT_FALSE(r.engine());
  // A cancelled engine is not an error worth a line.
  router_->Fail("uciShow:network", false);
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  failoverRunner gone(parent, opts_);
  EXPECT_FALSE(awaitReload(gone, "startup"));
  askStop(gone).get();
  EXPECT_EQ(logged("Failover engine exited"), 1u);
}

TEST_F(Runner, ReloadsAndStopsTakeTurnsInTheOrderAsked) {
  agentPackage("kavro-agent.main.failover_enabled='1'\n");
  failoverRunner r(Background(), opts_);
  std::mutex mu;
  Strings order;
  auto note = [&](const std::string& what) {
    std::lock_guard l(mu);
    order.push_back(what);
  };
  std::promise<void> last;
  router_->HoldTools(true);
  r.Reload("first", [&](Error) { note("first"); });
  r.Reload("second", [&](Error) { note("second"); });
  r.Stop([&] { note("stop"); });
  r.Reload("third", [&](Error) {
    note("third");
    last.set_value();
  });
  // The first reads its configuration; the rest wait for their turn.
  ASSERT_TRUE(Eventually([&] { return router_->HeldTools() == 1; }));
  EXPECT_EQ(router_->HeldTools(), 1u);
  EXPECT_FALSE(r.engine());
  router_->HoldTools(false);
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (Strings{"first", "second", "stop", "third"}));
  }
  // The reasons' lines in the same order, and the last reload's engine is the one that runs.
  std::string text = log_.Text();
  size_t first = text.find("msg=first");
  size_t second = text.find("msg=second");
  size_t third = text.find("msg=third");
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  auto engine = r.engine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(Eventually([&] { return engine->Quiet() && router_->Pings() >= 1; }));
}

TEST_F(Runner, StopWhileAReloadReadsItsConfigurationLeavesNoEngineRunning) {
  agentPackage("kavro-agent.main.failover_enabled='1'\n");
  failoverRunner r(Background(), opts_);
  router_->HoldTools(true);
  auto reloaded = std::make_shared<std::promise<Error>>();
  r.Reload("startup", [reloaded](Error e) { reloaded->set_value(e); });
  ASSERT_TRUE(Eventually([&] { return router_->HeldTools() == 1; }));
  auto stopped = askStop(r);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  router_->HoldTools(false);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  auto reloadedFuture = reloaded->get_future();
  ASSERT_EQ(reloadedFuture.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(reloadedFuture.get());
  EXPECT_FALSE(r.engine());
  // The engine the reload started has ended: time goes on without a ping.
  size_t pings = router_->Pings();
  time_.Advance(60s);
  failover::fake::WaitForPool();
  EXPECT_EQ(router_->Pings(), pings);
}

TEST_F(Runner, DestroyedWhileItsEngineRunsItReturnsAtOnceAndTheEngineEndsOnItsOwn) {
  agentPackage("kavro-agent.main.failover_enabled='1'\n");
  std::shared_ptr<failover::Engine> engine;
  std::promise<void> reloaded, stopped;
  {
    failoverRunner r(Background(), opts_);
    EXPECT_FALSE(awaitReload(r, "startup"));
    engine = r.engine();
    ASSERT_TRUE(Eventually([&] { return engine->Quiet() && router_->Pings() == 1; }));
    // A ping in flight, a reload reading its configuration and a stop waiting for its turn.
    router_->HoldPings(true);
    time_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return router_->HeldPings() == 1; }));
    router_->HoldTools(true);
    r.Reload("config reload", [&](Error) { reloaded.set_value(); });
    ASSERT_TRUE(Eventually([&] { return router_->HeldTools() == 1; }));
    r.Stop([&] { stopped.set_value(); });
  }
  // Gone without waiting: the engine still has its ping in flight.
  EXPECT_FALSE(engine->Quiet());
  router_->HoldTools(false);
  router_->HoldPings(false);
  EXPECT_EQ(reloaded.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return engine->Quiet() && logged("Failover engine stopped") == 1; }));
  // Nothing started after the runner went, and the cancelled engine is no error.
  EXPECT_EQ(logged("config reload"), 0u);
  EXPECT_EQ(logged("Failover engine starting"), 1u);
  EXPECT_EQ(logged("Failover engine exited"), 0u);
  size_t pings = router_->Pings();
  time_.Advance(60s);
  failover::fake::WaitForPool();
  EXPECT_EQ(router_->Pings(), pings);
}

}  // namespace
}  // namespace kavro::cmd
