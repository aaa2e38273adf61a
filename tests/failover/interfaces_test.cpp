// WAN discovery and route control against the router in memory.
#include "failover/interfaces.h"

#include <gtest/gtest.h>

#include "failover/config.h"
#include "tests/failover/fake_router.h"

namespace kavro::failover {
namespace {

using fake::FakeRouter;
using Strings = std::vector<std::string>;

// The asynchronous operations, waited for from the test's thread.
Result<std::vector<Route>> defaultRoutes(const System& sys) {
  return fake::Await<Result<std::vector<Route>>>([&](auto done) { GetDefaultRoutes(Background(), sys, done); });
}
Result<std::map<std::string, std::string>> sourceIPs(const System& sys) {
  return fake::Await<Result<std::map<std::string, std::string>>>(
      [&](auto done) { loadSourceIPs(Background(), sys, done); });
}
Result<std::vector<WANInterface>> discover(const Config& cfg, const System& sys,
                                           const std::map<std::string, RemovedRoute>& removed = {}) {
  return fake::Await<Result<std::vector<WANInterface>>>(
      [&](auto done) { DiscoverWANInterfaces(Background(), cfg, sys, removed, done); });
}
Error addRoute(const System& sys, const std::string& gateway, const std::string& device, int64_t metric) {
  return fake::Await<Error>([&](auto done) { AddDefaultRoute(Background(), sys, gateway, device, metric, done); });
}
Error removeRoute(const System& sys, const std::string& gateway, const std::string& device, int64_t metric,
                  bool* deleted) {
  auto got = fake::Await<std::pair<Error, bool>>([&](auto done) {
    RemoveDefaultRoute(Background(), sys, gateway, device, metric,
                       [done](Error e, bool d) { done(std::make_pair(e, d)); });
  });
  *deleted = got.second;
  return got.first;
}

TEST(DefaultRoutes, ErrorsNameTheStep) {
  auto router = FakeRouter::New();
  auto sys = router->Sys();
  router->Fail("ipJSON");
  EXPECT_EQ(defaultRoutes(*sys).error().text(), "ip route show default: exit status 1");
  System broken = *sys;
  broken.ipJSON = [](const Ctx&, const Strings&, OutputFn done) { done(std::string("not json")); };
  auto r = defaultRoutes(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("parse default routes: ", 0), 0u) << r.error().text();
}

TEST(SourceIPs, FirstIPv4OfEachDevice) {
  auto router = FakeRouter::New();
  router->SetAddrs(R"([{"ifname":"eth1","addr_info":[{"family":"inet6","local":"2001:db8::1"},
                         {"family":"inet","local":"  "},{"family":"inet","local":"192.0.2.9"},{"family":"inet","local":"192.0.2.10"}]},
                      {"ifname":"eth2","addr_info":[{"family":"inet6","local":"2001:db8::2"}]},
                      {"ifname":"lo"}])");
  auto ips = sourceIPs(*router->Sys());
  ASSERT_TRUE(ips) << ips.error().text();
  EXPECT_EQ(*ips, (std::map<std::string, std::string>{{"eth1", "192.0.2.9"}}));
  router->SetAddrs(R"({"ifname":"x"})");
  EXPECT_EQ(sourceIPs(*router->Sys()).error().text(), "parse ip addr output: not a json array");
}

TEST(LowBandwidthProto, CellularModems) {
  for (const char* p : {"ncm", "QMI", " mbim ", "wwan"}) EXPECT_TRUE(isLowBandwidthProto(p)) << p;
  for (const char* p : {"dhcp", "pppoe", "3g", "", "qmi2"}) EXPECT_FALSE(isLowBandwidthProto(p)) << p;
}

TEST(L3Devices, FromTheNetifdDump) {
  auto d = parseL3Devices(R"({"interface":[{"interface":"wan","l3_device":"pppoe-wan","device":"eth0.2"},
      {"interface":"lte","device":"/dev/cdc-wdm0"},{"interface":"wwan","l3_device":"wwan0"},7]})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, (std::map<std::string, std::string>{{"wan", "pppoe-wan"}, {"wwan", "wwan0"}}));
  EXPECT_FALSE(parseL3Devices("[]"));
  EXPECT_FALSE(parseL3Devices("{\"interface\":{}}"));
}

// One WAN section of package "network".
std::string wan(const std::string& name, const std::string& options) {
  return "network." + name + "=interface\n" + options;
}

TEST(Discovery, MatchingTable) {
  struct Case {
    std::string name;
    std::string network;
    std::vector<Route> routes;
    std::vector<WANInterface> want;
    std::optional<std::string> ubus = std::nullopt;
    std::map<std::string, RemovedRoute> removed = {};
    Config cfg = DefaultConfig();
  };
  const std::string addrs = R"([{"ifname":"eth1","addr_info":[{"family":"inet","local":"192.0.2.9"}]},
                                {"ifname":"pppoe-wan","addr_info":[{"family":"inet","local":"203.0.113.7"}]}])";
  Config lowCfg = DefaultConfig();
  lowCfg.LowBandwidth = {{" backup ", {}, {}}, {"  ", {}, {}}};
  const Case cases[] = {
      {"route without metric fills the gateway",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth1'\nnetwork.wan.proto='dhcp'\n"),
       {{"192.0.2.1", "eth1", 0, "", "dhcp"}},
       {{"wan", "eth1", "192.0.2.1", 10, "dhcp", {}, false, "192.0.2.9", true}}},
      {"no route and no gateway: not tracked", wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth1'\n"), {},
       {}},
      {"static gateway without route: kept, route absent",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.ifname='eth1'\nnetwork.wan.gateway=' 192.0.2.1 '\n"), {},
       {{"wan", "eth1", "192.0.2.1", 10, "", {}, false, "192.0.2.9", false}}},
      {"route of another metric does not match",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth1'\n"), {{"192.0.2.1", "eth1", 20, "", ""}}, {}},
      {"route of another gateway does not match",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth1'\nnetwork.wan.gateway='192.0.2.254'\n"),
       {{"192.0.2.1", "eth1", 10, "", ""}},
       {{"wan", "eth1", "192.0.2.254", 10, "", {}, false, "192.0.2.9", false}}},
      {"no device: the route's device and source",
       wan("wan", "network.wan.metric='5'\n"), {{"192.0.2.1", "eth9", 5, "192.0.2.77", ""}},
       {{"wan", "eth9", "192.0.2.1", 5, "", {}, false, "192.0.2.77", true}}},
      {"first matching route wins",
       wan("wan", "network.wan.metric='5'\nnetwork.wan.device='eth1'\n"),
       {{"192.0.2.1", "eth2", 5, "", ""}, {"192.0.2.2", "eth1", 0, "", ""}, {"192.0.2.3", "eth1", 5, "", ""}},
       {{"wan", "eth1", "192.0.2.2", 5, "", {}, false, "192.0.2.9", true}}},
      {"lan, loopback, no metric, bad metric and other types are never WANs",
       wan("lan", "network.lan.metric='1'\nnetwork.lan.device='eth1'\n") +
           wan("loopback", "network.loopback.metric='1'\nnetwork.loopback.device='lo'\n") +
           wan("nometric", "network.nometric.device='eth1'\n") +
           wan("badmetric", "network.badmetric.metric='ten'\nnetwork.badmetric.device='eth1'\n") +
           "network.r=route\nnetwork.r.metric='1'\nnetwork.r.gateway='192.0.2.1'\nnetwork.r.device='eth1'\n",
       {{"192.0.2.1", "eth1", 0, "", ""}}, {}},
      {"sorted by metric, then name; DNS list and option",
       wan("zeta", "network.zeta.metric='10'\nnetwork.zeta.gateway='192.0.2.3'\nnetwork.zeta.device='eth3'\n") +
           wan("wanb", "network.wanb.metric='20'\nnetwork.wanb.gateway='192.0.2.2'\nnetwork.wanb.device='eth2'\n"
                       "network.wanb.dns='b' 'a'\nnetwork.wanb.dns='b'\n") +
           wan("alpha", "network.alpha.metric='10'\nnetwork.alpha.gateway='192.0.2.4'\nnetwork.alpha.device='eth4'\n"
                        "network.alpha.dns=' c '\n"),
       {},
       {{"alpha", "eth4", "192.0.2.4", 10, "", {"c"}, false, "", false},
        {"zeta", "eth3", "192.0.2.3", 10, "", {}, false, "", false},
        {"wanb", "eth2", "192.0.2.2", 20, "", {"b", "a"}, false, "", false}}},
      {"low bandwidth by proto in capitals or by configuration",
       wan("lte", "network.lte.metric='30'\nnetwork.lte.proto='QMI'\nnetwork.lte.device='wwan0'\nnetwork.lte.gateway='10.0.0.1'\n") +
           wan("backup", "network.backup.metric='40'\nnetwork.backup.device='eth5'\nnetwork.backup.gateway='10.0.1.1'\n"),
       {},
       {{"lte", "wwan0", "10.0.0.1", 30, "QMI", {}, true, "", false},
        {"backup", "eth5", "10.0.1.1", 40, "", {}, true, "", false}},
       std::nullopt, {}, lowCfg},
      // The route of a PPPoE WAN is on the PPP device, not on the port UCI names.
      {"layer-3 device from netifd",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth0.2'\nnetwork.wan.proto='pppoe'\n"),
       {{"203.0.113.1", "pppoe-wan", 0, "", ""}},
       {{"wan", "pppoe-wan", "203.0.113.1", 10, "pppoe", {}, false, "203.0.113.7", true}},
       R"({"interface":[{"interface":"wan","l3_device":"pppoe-wan","device":"eth0.2"}]})"},
      // A modem's UCI option is its control node; its route is on the network device.
      {"layer-3 device of a cellular modem",
       wan("lte", "network.lte.metric='20'\nnetwork.lte.device='/dev/cdc-wdm0'\nnetwork.lte.proto='qmi'\n"),
       {{"10.64.64.64", "wwan0", 20, "10.64.1.2", ""}},
       {{"lte", "wwan0", "10.64.64.64", 20, "qmi", {}, true, "10.64.1.2", true}},
       R"({"interface":[{"interface":"lte","l3_device":"wwan0","device":"/dev/cdc-wdm0"}]})"},
      {"netifd dump that does not parse leaves UCI in charge",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth1'\n"), {{"192.0.2.1", "eth1", 10, "", ""}},
       {{"wan", "eth1", "192.0.2.1", 10, "", {}, false, "192.0.2.9", true}}, "not json"},
      // A WAN whose route the engine removed keeps being tracked through what was remembered.
      {"remembered route stands in for a missing one",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth0.2'\nnetwork.wan.proto='pppoe'\n"), {},
       {{"wan", "pppoe-wan", "203.0.113.1", 10, "pppoe", {}, false, "203.0.113.7", false}}, std::nullopt,
       {{"wan", {"203.0.113.1", "pppoe-wan", 10}}}},
      {"a route present now wins over the remembered one",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth1'\n"), {{"192.0.2.1", "eth1", 10, "", ""}},
       {{"wan", "eth1", "192.0.2.1", 10, "", {}, false, "192.0.2.9", true}}, std::nullopt,
       {{"wan", {"198.51.100.1", "eth7", 10}}}},
      {"remembered route of a device netifd no longer names is not used",
       wan("wan", "network.wan.metric='10'\nnetwork.wan.device='eth0.2'\n"), {}, {},
       R"({"interface":[{"interface":"wan","l3_device":"eth1"}]})", {{"wan", {"203.0.113.1", "pppoe-wan", 10}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = FakeRouter::New();
    router->SetUCI("network", c.network);
    router->SetRoutes(c.routes);
    router->SetAddrs(addrs);
    router->SetUbusDump(c.ubus);
    auto got = discover(c.cfg, *router->Sys(), c.removed);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Discovery, FailsWhenATool) {
  struct Case {
    const char* fail;
    const char* want;
  };
  for (const auto& c : {Case{"uciShow:network", "uci show network: exit status 1"},
                        Case{"ipJSON", "ip route show default: exit status 1"}}) {
    auto router = FakeRouter::New();
    router->SetUCI("network", wan("wan", "network.wan.metric='1'\n"));
    router->Fail(c.fail);
    auto got = discover(DefaultConfig(), *router->Sys());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  auto router = FakeRouter::New();
  router->SetUCI("network", "");
  router->SetAddrs("oops");
  auto got = discover(DefaultConfig(), *router->Sys());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("parse ip addr output: ", 0), 0u) << got.error().text();
}

TEST(RouteControl, ExactMatchOrNothingRuns) {
  auto router = FakeRouter::New();
  auto sys = router->Sys();
  router->SetRoutes({{"192.0.2.1", "eth1", 10, "", ""}, {"192.0.2.1", "eth2", 0, "", ""}});
  // Exactly present: no command.
  EXPECT_FALSE(addRoute(*sys, "192.0.2.1", "eth1", 10));
  EXPECT_TRUE(router->Commands("ip ").empty());
  // The same route with metric 0 is another route.
  EXPECT_FALSE(addRoute(*sys, "192.0.2.1", "eth2", 10));
  EXPECT_EQ(router->Commands("ip "), (Strings{"ip route add default via 192.0.2.1 dev eth2 metric 10"}));
  router->ClearCommands();
  // Absent: no command, nothing deleted; present: deleted.
  bool deleted = true;
  EXPECT_FALSE(removeRoute(*sys, "192.0.2.1", "eth1", 20, &deleted));
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(router->Commands("ip ").empty());
  EXPECT_FALSE(removeRoute(*sys, "192.0.2.1", "eth1", 10, &deleted));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(router->Commands("ip "), (Strings{"ip route del default via 192.0.2.1 dev eth1 metric 10"}));
  // The command's failure comes back unchanged, and nothing counts as deleted.
  router->Fail("runIP");
  EXPECT_EQ(removeRoute(*sys, "192.0.2.1", "eth2", 10, &deleted).text(), "exit status 2");
  EXPECT_FALSE(deleted);
  router->Fail("ipJSON");
  EXPECT_EQ(addRoute(*sys, "192.0.2.1", "eth3", 10).text(),
            "ip route show default: exit status 1");
}

}  // namespace
}  // namespace kavro::failover
