// The runner the agent owns: configuration from UCI or the keys, reloads through idle, stop.
#include "cmd/failover_runner.h"

#include <future>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "tests/failover/fake_router.h"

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
  EXPECT_EQ(loadFailoverConfig(Background(), opts_), want);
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
    EXPECT_EQ(loadFailoverConfig(Background(), opts_), w);
  }
}

TEST_F(Runner, UCIDecidesWhenThePackageExists) {
  keys_->SetFlag("failover.enabled", {"true", std::nullopt});
  router_->SetUCI("kavro-agent", "kavro-agent.x=other\n");
  failoverRunner r(Background(), opts_);
  EXPECT_FALSE(r.Reload("startup"));
  EXPECT_FALSE(r.engine());
  EXPECT_EQ(log_.Count({"level=INFO", "msg=startup", "component=failover", "enabled=false"}), 1u);
  EXPECT_EQ(logged("Falling back to CLI failover configuration"), 0u);
}

TEST_F(Runner, ReloadStopsTheOldEngineBeforeTheNewOneStarts) {
  agentPackage("kavro-agent.main.failover_enabled='1'\nkavro-agent.main.failover_check_interval='7'\n");
  auto [parent, cancelParent] = WithCancel(Background());
  failoverRunner r(parent, opts_);
  EXPECT_FALSE(r.Reload("startup"));
  EXPECT_EQ(log_.Count({"level=INFO", "msg=startup", "component=failover", "enabled=true", "check_interval=7s",
                        "down_threshold=5", "up_threshold=5", "startup_delay=0s", "safety_reboot_enabled=true"}),
            1u);
  ASSERT_TRUE(r.engine());
  ASSERT_TRUE(Eventually([&] { return logged("Failover engine starting") == 1; }));
  // Nothing but the runner refers to the engine from here: the reload must still see it end.
  ASSERT_TRUE(Eventually([&] { return r.engine()->Quiet(); }));

  agentPackage("kavro-agent.main.failover_enabled='1'\nkavro-agent.main.failover_check_interval='9'\n");
  EXPECT_FALSE(r.Reload("config reload"));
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
  EXPECT_FALSE(r.Reload("config reload"));
  EXPECT_FALSE(r.engine());
  EXPECT_EQ(logged("Failover engine stopped"), 2u);
  size_t pings = router_->Pings();
  time_.Advance(60s);
  loop::Drain();
  EXPECT_EQ(router_->Pings(), pings);
  cancelParent();
}

TEST_F(Runner, StopWaitsForTheEngineAndTwiceIsHarmless) {
  agentPackage("kavro-agent.main.failover_enabled='1'\n");
  failoverRunner r(Background(), opts_);
  EXPECT_FALSE(r.Reload("startup"));
  auto engine = r.engine();
  ASSERT_TRUE(Eventually([&] { return engine->Quiet() && router_->Pings() == 1; }));
  router_->HoldPings(true);
  time_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return router_->HeldPings() == 1; }));
  auto stopped = std::async(std::launch::async, [&] { r.Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  router_->HoldPings(false);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(engine->Quiet());
  EXPECT_EQ(logged("Failover engine stopped"), 1u);
  auto again = std::async(std::launch::async, [&] { r.Stop(); });
  EXPECT_EQ(again.wait_for(1s), std::future_status::ready);
}

TEST_F(Runner, ADiscoveryErrorIsLoggedAndTheRunnerStaysUntilTheNextReload) {
  agentPackage("kavro-agent.main.failover_enabled='1'\n");
  router_->Fail("uciShow:network");
  failoverRunner r(Background(), opts_);
  EXPECT_FALSE(r.Reload("startup"));
  ASSERT_TRUE(Eventually([&] {
    return log_.Count({"level=ERROR", "msg=\"Failover engine exited\"", "component=failover",
                       "error=\"uci show network: exit status 1\""}) == 1;
  }));
  EXPECT_TRUE(r.engine());
  r.Stop();
  EXPECT_FALSE(r.engine());
  // A cancelled engine is not an error worth a line.
  router_->Fail("uciShow:network", false);
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  failoverRunner gone(parent, opts_);
  EXPECT_FALSE(gone.Reload("startup"));
  gone.Stop();
  EXPECT_EQ(logged("Failover engine exited"), 1u);
}

}  // namespace
}  // namespace kavro::cmd
