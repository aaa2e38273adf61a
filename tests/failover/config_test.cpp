// The text functions and the configuration record.
#include "failover/config.h"

#include <gtest/gtest.h>

#include "failover/system.h"
#include "tests/failover/fake_router.h"

namespace kavro::failover {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(TextFunctions, Table) {
  struct BoolCase {
    const char* in;
    bool fallback, want;
  };
  for (const auto& c : {BoolCase{"1", false, true}, BoolCase{" YES ", false, true}, BoolCase{"On", false, true},
                        BoolCase{"true", false, true}, BoolCase{"0", true, false}, BoolCase{"No", true, false},
                        BoolCase{"off", true, false}, BoolCase{"FALSE", true, false}, BoolCase{"enabled", false, false},
                        BoolCase{"enabled", true, true}, BoolCase{"", true, true}})
    EXPECT_EQ(parseBool(c.in, c.fallback), c.want) << c.in;

  struct IntCase {
    const char* in;
    int64_t want;
  };
  for (const auto& c : {IntCase{"42", 42}, IntCase{" -3 ", -3}, IntCase{"+7", 7}, IntCase{"x", 99}, IntCase{"", 99},
                        IntCase{"1.5", 99}, IntCase{"0x10", 99}, IntCase{"+-5", 99}, IntCase{"--5", 99},
                        IntCase{"9223372036854775807", INT64_MAX}, IntCase{"-9223372036854775808", INT64_MIN},
                        IntCase{"9223372036854775808", 99}, IntCase{"1 2", 99}})
    EXPECT_EQ(parseInt(c.in, 99), c.want) << c.in;

  EXPECT_EQ(parseSeconds("30", 1s), 30s);
  EXPECT_EQ(parseSeconds("0", 1s), 0s);
  EXPECT_EQ(parseSeconds("-3", 1s), -3s);
  EXPECT_EQ(parseSeconds("abc", 7s), 7s);
  // Seconds that no count of nanoseconds holds do not parse (and do not overflow).
  EXPECT_EQ(parseSeconds("9223372037", 7s), 7s);
  EXPECT_EQ(parseSeconds("9223372036", 7s), 9223372036s);

  EXPECT_EQ(firstNonEmpty({" ", "", "  b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(dedupeStrings({" a", "b", "", "a", "B", "  ", "b "}), (Strings{"a", "b", "B"}));
}

std::string agent(const std::string& options) { return "kavro-agent.main=agent\n" + options; }

TEST(ParseConfig, Table) {
  struct Case {
    std::string name, uci;
    std::function<void(Config&)> want;  // applied to the defaults
  };
  const Case cases[] = {
      {"empty output: defaults", "", [](Config&) {}},
      {"no agent section: disabled whatever else", "kavro-agent.x=other\nkavro-agent.x.failover_enabled='1'\n",
       [](Config&) {}},
      {"enabled in capitals with a blank", agent("kavro-agent.main.failover_enabled='YES '\n"),
       [](Config& c) { c.Enabled = true; }},
      {"the word enabled does not enable", agent("kavro-agent.main.failover_enabled='enabled'\n"), [](Config&) {}},
      {"interval 0 becomes 5 s", agent("kavro-agent.main.failover_check_interval='0'\n"), [](Config&) {}},
      {"interval -3 becomes 5 s", agent("kavro-agent.main.failover_check_interval='-3'\n"), [](Config&) {}},
      {"interval 2", agent("kavro-agent.main.failover_check_interval='2'\n"),
       [](Config& c) { c.CheckInterval = 2s; }},
      {"start-up delay 0 is no delay", agent("kavro-agent.main.failover_startup_delay='0'\n"),
       [](Config& c) { c.StartupDelay = 0s; }},
      {"threshold x keeps 5", agent("kavro-agent.main.failover_down_threshold='x'\n"), [](Config&) {}},
      {"thresholds and count below 1 become 1",
       agent("kavro-agent.main.failover_down_threshold='0'\nkavro-agent.main.failover_up_threshold='-2'\n"
             "kavro-agent.main.failover_ping_count='0'\nkavro-agent.main.failover_ping_timeout='0'\n"),
       [](Config& c) { c.DownThreshold = c.UpThreshold = c.PingCount = 1; }},
      {"every option",
       agent("kavro-agent.main.failover_enabled='1'\nkavro-agent.main.failover_check_interval='3'\n"
             "kavro-agent.main.failover_down_threshold='4'\nkavro-agent.main.failover_up_threshold='6'\n"
             "kavro-agent.main.failover_startup_delay='7'\nkavro-agent.main.failover_ping_timeout='8'\n"
             "kavro-agent.main.failover_ping_count='2'\nkavro-agent.main.safety_reboot_enabled='0'\n"
             "kavro-agent.main.safety_reboot_offline_threshold='120'\nkavro-agent.main.safety_reboot_cooldown='-1'\n"
             "kavro-agent.main.failover_user_script=' /root/hook '\n"),
       [](Config& c) {
         c.Enabled = true;
         c.CheckInterval = 3s;
         c.DownThreshold = 4;
         c.UpThreshold = 6;
         c.StartupDelay = 7s;
         c.PingTimeout = 8s;
         c.PingCount = 2;
         c.SafetyRebootEnabled = false;
         c.OfflineThreshold = 120s;
         c.RebootCooldown = -1s;
         c.UserScriptPath = "/root/hook";
       }},
      {"blank script path is the default", agent("kavro-agent.main.failover_user_script='  '\n"), [](Config&) {}},
      {"later agent section wins option by option",
       agent("kavro-agent.main.failover_enabled='1'\nkavro-agent.main.failover_ping_count='3'\n"
             "kavro-agent.two=agent\nkavro-agent.two.failover_ping_count='4'\n"),
       [](Config& c) {
         c.Enabled = true;
         c.PingCount = 4;
       }},
      {"targets: list then option, deduplicated",
       agent("kavro-agent.main.failover_ping_targets='9.9.9.9' '1.0.0.1' '9.9.9.9'\n"),
       [](Config& c) { c.PingTargets = {"9.9.9.9", "1.0.0.1"}; }},
      {"targets: repeated option lines", agent("kavro-agent.main.failover_ping_targets='a'\nkavro-agent.main.failover_ping_targets='b'\n"),
       [](Config& c) { c.PingTargets = {"a", "b"}; }},
      {"targets all blank leave none", agent("kavro-agent.main.failover_ping_targets=' ' ''\n"),
       [](Config& c) { c.PingTargets = {}; }},
      {"targets one blank option keeps the defaults", agent("kavro-agent.main.failover_ping_targets=' '\n"),
       [](Config&) {}},
      {"low-bandwidth sections",
       "kavro-agent.lte=low_bandwidth\nkavro-agent.lte.interface='wwan'\n"
       "kavro-agent.lte.firewall_rules='firewall.@rule[3]' 'firewall.cam' 'firewall.cam'\n"
       "kavro-agent.lte.stop_services='collectd'\n"
       "kavro-agent.cfg0a1b2c=low_bandwidth\n"  // anonymous, no interface: its generated name
       "kavro-agent.cfg0a1b2c.stop_services='a' 'b'\n",
       [](Config& c) {
         c.LowBandwidth = {{"wwan", {"firewall.@rule[3]", "firewall.cam"}, {"collectd"}},
                           {"cfg0a1b2c", {}, {"a", "b"}}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config want = DefaultConfig();
    c.want(want);
    EXPECT_EQ(ParseConfig(c.uci), want);
  }
}

TEST(ParseConfig, DefaultsAreFreshRecords) {
  Config a = DefaultConfig();
  a.PingTargets.push_back("x");
  EXPECT_EQ(DefaultConfig().PingTargets, (Strings{"8.8.8.8", "1.1.1.1"}));
  Config d = DefaultConfig();
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.CheckInterval, 5s);
  EXPECT_EQ(d.StartupDelay, 30s);
  EXPECT_EQ(d.PingTimeout, 2s);
  EXPECT_TRUE(d.SafetyRebootEnabled);
  EXPECT_EQ(d.OfflineThreshold, 600s);
  EXPECT_EQ(d.RebootCooldown, 3600s);
  EXPECT_EQ(d.UserScriptPath, "/etc/kavro-agent/failover.user");
}

TEST(LoadConfig, ReadsThePackageOrWrapsTheFailure) {
  auto router = fake::FakeRouter::New();
  auto sys = router->Sys();
  auto load = [&] { return fake::Await<Result<Config>>([&](auto done) { LoadConfig(Background(), *sys, done); }); };
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "uci show kavro-agent: exit status 1");
  router->SetUCI("kavro-agent", agent("kavro-agent.main.failover_enabled='1'\n"));
  auto got = load();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(router->Commands(), (Strings{"uci -q show kavro-agent", "uci -q show kavro-agent"}));
}

}  // namespace
}  // namespace kavro::failover
