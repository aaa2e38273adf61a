#include "netinfo/lan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>

#include "core/fs.h"
#include "core/loop.h"
#include "systools/systools.h"

namespace kavro::netinfo {
namespace {

// `ubus call network.interface dump` of a router with a LAN bridge, a guest bridge and a WAN.
const char* kUbusDump = R"({
  "interface": [
    {"interface": "guest", "up": true, "device": "br-guest", "l3_device": "br-guest",
     "ipv4-address": [{"address": "10.0.5.1", "mask": 24}], "route": []},
    {"interface": "lan", "up": true, "device": "br-lan", "l3_device": "br-lan",
     "ipv4-address": [{"address": "192.168.1.1", "mask": 24}], "route": []},
    {"interface": "wan", "up": true, "device": "eth1", "l3_device": "eth1",
     "ipv4-address": [{"address": "192.168.100.2", "mask": 24}],
     "route": [{"target": "0.0.0.0", "mask": 0, "nexthop": "192.168.100.1"}]},
    {"interface": "loopback", "up": true, "device": "lo", "l3_device": "lo",
     "ipv4-address": [{"address": "127.0.0.1", "mask": 8}], "route": []}
  ]
})";

TEST(LanUbus, PicksTheLanBridge) {
  auto r = LANIPFromUbusDump(kUbusDump);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "192.168.1.1");
  EXPECT_EQ(StructuredScore("br-lan", "lan"), 390);
  EXPECT_EQ(StructuredScore("br-guest", "guest"), 40);
}

TEST(LanUbus, Cases) {
  struct Case {
    const char* name;
    const char* dump;
    const char* want;  // address, or the error text
  };
  const Case cases[] = {
      {"default route excludes an interface however it is named",
       R"({"interface":[{"interface":"lan","up":true,"device":"br-lan","ipv4-address":[{"address":"192.168.1.1"}],
          "route":[{"target":" 0.0.0.0 ","mask":0}]},
         {"interface":"guest","up":true,"device":"br-guest","ipv4-address":[{"address":"10.0.5.1"}]}]})",
       "10.0.5.1"},
      {"IPv6 default route too",
       R"({"interface":[{"interface":"lan","up":true,"ipv4-address":[{"address":"192.168.1.1"}],
          "route":[{"target":"::","mask":0}]}]})",
       "no lan ip from ubus"},
      {"route without mask is not a default route",
       R"({"interface":[{"interface":"lan","up":true,"ipv4-address":[{"address":"192.168.1.1"}],
          "route":[{"target":"0.0.0.0"},{"target":"0.0.0.0","mask":8}]}]})",
       "192.168.1.1"},
      {"numeric address order on one interface",
       R"({"interface":[{"interface":"lan","up":true,"device":"br-lan",
          "ipv4-address":[{"address":"192.168.1.20"},{"address":"192.168.1.3"}]}]})",
       "192.168.1.3"},
      {"down and public addresses skipped, mapped form reduced",
       R"({"interface":[{"interface":"lan","up":false,"device":"br-lan","ipv4-address":[{"address":"192.168.1.1"}]},
          {"interface":"dmz","up":true,"device":"eth3","ipv4-address":[{"address":"203.0.113.1"},{"address":" ::ffff:172.16.9.1 "}]}]})",
       "172.16.9.1"},
      {"up must be a boolean true",
       R"({"interface":[{"interface":"lan","up":"true","ipv4-address":[{"address":"192.168.1.1"}]}]})",
       "no lan ip from ubus"},
      {"equal scores: interface name order",
       R"({"interface":[{"interface":"b","up":true,"device":"eth1","ipv4-address":[{"address":"10.0.0.1"}]},
          {"interface":"a","up":true,"device":"eth0","ipv4-address":[{"address":"10.0.0.9"}]}]})",
       "10.0.0.9"},
      {"name falls back to device then logical name",
       R"({"interface":[{"interface":"lan","up":true,"device":"","l3_device":"","ipv4-address":[{"address":"192.168.8.1"}]}]})",
       "192.168.8.1"},
      {"malformed members ignored",
       R"({"interface":[7,{"interface":"lan","up":true,"route":"x","ipv4-address":[1,{"address":5},{"address":"nope"},{"address":"192.168.2.1"}]}]})",
       "192.168.2.1"},
      {"no interfaces", R"({"interface":[]})", "no lan ip from ubus"},
      {"no interface list", R"({"status":"ok"})", "parse ubus network dump: no interface list"},
      {"not an object", R"([1,2])", "parse ubus network dump: not a json object"},
      {"blank output", " \n\t", "empty ubus output"},
  };
  for (const auto& c : cases) {
    auto r = LANIPFromUbusDump(c.dump);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want) << c.name;
  }
  auto bad = LANIPFromUbusDump("{not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("parse ubus network dump: ", 0), 0u) << bad.error().text();
}

TEST(LanScores, StructuredAndFallback) {
  struct S {
    const char* name;
    const char* logical;
    int want;
  };
  for (const S& c : {S{"br-lan", "lan", 390}, S{"lan", "lan", 210}, S{"", "lan", 200}, S{" br-lan ", "lan ", 390},
                     S{"br-lan", "guest", 190}, S{"eth0", "wan", 20}, S{"lan1", "x", 10}, S{"wlan0", "x", 0}})
    EXPECT_EQ(StructuredScore(c.name, c.logical), c.want) << c.name << " / " << c.logical;

  const std::set<std::string> zone{"lan", "br-lan", "eth0", "lan1"};
  struct F {
    const char* name;
    bool with_zone;
    int want;
  };
  for (const F& c : {F{"br-lan", true, 220}, F{"br-lan", false, 120}, F{"eth0", true, 120}, F{"eth0", false, 20},
                     F{"lan1", true, 110}, F{"br-guest", true, 30}, F{"wlan0", true, 0}})
    EXPECT_EQ(FallbackScore(c.name, c.with_zone ? zone : std::set<std::string>{}), c.want) << c.name;
}

TEST(LanPick, Order) {
  EXPECT_EQ(PickBest({}), "");
  EXPECT_EQ(PickBest({{"br-lan", "192.168.1.20", 5}, {"br-lan", "192.168.1.3", 5}}), "192.168.1.3");
  EXPECT_EQ(PickBest({{"eth1", "10.0.0.1", 5}, {"eth0", "10.0.0.9", 5}}), "10.0.0.9");
  EXPECT_EQ(PickBest({{"eth0", "10.0.0.1", 5}, {"eth9", "10.0.0.9", 6}}), "10.0.0.9");
  EXPECT_EQ(PickBest({{"x", "10.0.0.10", 1}, {"x", "10.0.0.9", 1}, {"x", "9.255.255.255", 0}}), "10.0.0.9");
}

TEST(LanRouteTable, GatewayInterfaces) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t00000000\t0164A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "br-lan\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wwan0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"   // default without gateway
      "tun9\t00000000\t0100000A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"    // gateway flag missing
      "eth9\t00000000\t0100000A\tzz\t0\t0\t0\t00000000\t0\t0\t0\n"      // flags do not parse
      "short\t00000000\n";
  EXPECT_EQ(GatewayInterfaces(table), (std::set<std::string>{"eth1"}));
  EXPECT_TRUE(GatewayInterfaces("eth1\t00000000\t0164A8C0\t0003\n").empty());  // the header line is skipped
  EXPECT_TRUE(GatewayInterfaces("").empty());
}

// `uci -q show firewall` and `uci -q show network` as OpenWrt prints them.
const char* kFirewall =
    "firewall.@defaults[0]=defaults\n"
    "firewall.@zone[0]=zone\n"
    "firewall.@zone[0].name='lan'\n"
    "firewall.@zone[0].network='lan' 'iot'\n"
    "firewall.@zone[1]=zone\n"
    "firewall.@zone[1].name='wan'\n"
    "firewall.@zone[1].network='wan' 'wan6'\n";
const char* kNetwork =
    "network.loopback=interface\n"
    "network.loopback.device='lo'\n"
    "network.@device[0]=device\n"
    "network.@device[0].name='br-lan'\n"
    "network.@device[0].ports='lan1' 'lan2'\n"
    "network.lan=interface\n"
    "network.lan.device='br-lan'\n"
    "network.iot=interface\n"
    "network.iot.ifname='eth2 eth3'\n"
    "network.wan=interface\n"
    "network.wan.device='eth1'\n";

TEST(LanZone, NetworksAndTheirDevices) {
  EXPECT_EQ(LANZone(kFirewall, kNetwork), (std::set<std::string>{"lan", "iot", "br-lan", "eth2", "eth3"}));
  EXPECT_EQ(LANZone("  firewall.z.name=\"lan\" \nfirewall.z.network=lan\nno equals sign\n", "network.lan.ifnames=eth0"),
            (std::set<std::string>{"lan", "eth0"}));
  EXPECT_TRUE(LANZone("firewall.@zone[1].name='wan'\nfirewall.@zone[1].network='wan'\n", kNetwork).empty());
  EXPECT_TRUE(LANZone("", kNetwork).empty());
}

// A router as the fall-back sees it: ubus missing, the kernel's list, the route table, uci.
class LanFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.UbusDump = [](TextDone done) { done(Error::New("exec: \"ubus\": executable file not found in $PATH")); };
    sys_.ListInterfaces = [this]() -> Result<std::vector<NetInterface>> { return ifaces_; };
    sys_.RoutePath = "/test/route";
    sys_.ReadFile = [this](const std::string& path) -> Result<std::string> {
      if (path != "/test/route" || routes_.empty()) return Error::WithCause("open " + path + ": no such file or directory", fs::ErrNotExist());
      return routes_;
    };
    sys_.UciShow = [this](const std::string& config, TextDone done) {
      uci_calls_.push_back(config);
      if (!uci_ok_) return done(Error::New("exit status 1"));
      if (config == "firewall") return done(std::string(kFirewall));
      if (config == "network") return done(std::string(kNetwork));
      done(Error::New("unexpected config " + config));
    };
    ifaces_ = {
        iface("lo", true, true, {"127.0.0.1"}),
        iface("eth1", true, false, {"192.168.100.2"}),  // the WAN, behind a private upstream
        iface("eth2", true, false, {"10.0.0.1", "fe80::1"}),
        iface("br-guest", true, false, {"192.168.2.1"}),
        iface("wg0", true, false, {"10.8.0.1"}),
        iface("docker0", true, false, {"172.17.0.1"}),
        iface("eth4", false, false, {"10.4.0.1"}),
        iface("eth5", true, false, {"203.0.113.5"}),
        iface("", true, false, {"10.9.0.1"}),
    };
    routes_ =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth1\t00000000\t0164A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  }
  static NetInterface iface(std::string name, bool up, bool loopback, std::vector<std::string> addrs) {
    NetInterface ni{std::move(name), up, loopback, {}};
    for (const auto& a : addrs) ni.Addrs.push_back(*net::ParseAddress(a));
    return ni;
  }
  // The look-up's outcome; the stand-ins answer inside the call, so it is there on return.
  Result<std::string> discover() {
    std::optional<Result<std::string>> got;
    DiscoverLANIP(sys_, [&](Result<std::string> r) {
      EXPECT_FALSE(got.has_value()) << "done ran twice";
      got = std::move(r);
    });
    if (!got) return Error::New("done did not run");
    return std::move(*got);
  }
  LANSystem sys_;
  std::vector<std::string> uci_calls_;
  std::vector<NetInterface> ifaces_;
  std::string routes_;
  bool uci_ok_ = true;
};

TEST_F(LanFallback, LanZoneDeviceBeatsNames) {
  // eth2 is in the LAN zone (network iot): 120 against br-guest's 30.
  auto r = discover();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "10.0.0.1");
  EXPECT_EQ(uci_calls_, (std::vector<std::string>{"firewall", "network"}));
}

TEST_F(LanFallback, WithoutUciNamesDecide) {
  uci_ok_ = false;  // br-guest 30 against eth2 20
  auto r = discover();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "192.168.2.1");
  EXPECT_EQ(uci_calls_, std::vector<std::string>{"firewall"}) << "network is not asked once firewall failed";
}

TEST_F(LanFallback, GatewayVpnContainerDownAndPublicAreNeverCandidates) {
  ifaces_ = {iface("eth1", true, false, {"192.168.100.2"}), iface("wg0", true, false, {"10.8.0.1"}),
             iface("tailscale0", true, false, {"100.100.1.1"}), iface("docker0", true, false, {"172.17.0.1"}),
             iface("eth4", false, false, {"10.4.0.1"}), iface("eth5", true, false, {"203.0.113.5"}),
             iface("lo", true, true, {"127.0.0.1"})};
  auto r = discover();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no lan interface candidate found");
}

TEST_F(LanFallback, UbusAnswerIsPreferred) {
  bool listed = false;
  sys_.UbusDump = [](TextDone done) { done(std::string(kUbusDump)); };
  sys_.ListInterfaces = [&]() -> Result<std::vector<NetInterface>> {
    listed = true;
    return ifaces_;
  };
  auto r = discover();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "192.168.1.1");
  EXPECT_FALSE(listed);

  // A dump without a usable interface falls back to the kernel's list.
  sys_.UbusDump = [](TextDone done) { done(std::string(R"({"interface":[]})")); };
  r = discover();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "10.0.0.1");
  EXPECT_TRUE(listed);
}

TEST_F(LanFallback, MissingRouteTableOrInterfaceListFails) {
  routes_.clear();
  auto r = discover();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "open /test/route: no such file or directory");

  sys_.ListInterfaces = []() -> Result<std::vector<NetInterface>> { return Error::New("route ip+net: netlink failed"); };
  r = discover();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "route ip+net: netlink failed");
}

// The real system's tools go through the shared runner, each bound by a deadline, and report
// on the loop.
TEST(LanSystemReal, ToolsRunThroughTheSharedRunner) {
  systools::RunFn saved = systools::Runner();
  std::vector<std::vector<std::string>> calls;
  std::vector<bool> bounded;
  systools::Runner() = [&](const Ctx& ctx, const std::vector<std::string>& argv, bool combined,
                           systools::RunDone done) {
    calls.push_back(argv);
    bounded.push_back(ctx->Deadline().has_value() && !combined);
    loop::Post([done, argv] { done(Error(), argv[0] == "ubus" ? std::string(kUbusDump) : ""); });
  };
  std::promise<std::pair<Result<std::string>, bool>> got;
  DiscoverLANIP([&](Result<std::string> r) { got.set_value({std::move(r), loop::OnLoop()}); });
  auto [r, on_loop] = got.get_future().get();
  systools::Runner() = saved;
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "192.168.1.1");
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"ubus", "call", "network.interface", "dump"}}));
  EXPECT_EQ(bounded, std::vector<bool>{true});
}

TEST(LanSystemReal, KernelListHasLoopback) {
  auto list = DefaultLANSystem().ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text();
  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& n) { return n.Name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->Loopback);
  EXPECT_TRUE(lo->Up);
  EXPECT_NE(std::find(lo->Addrs.begin(), lo->Addrs.end(), *net::ParseAddress("127.0.0.1")), lo->Addrs.end());
}

}  // namespace
}  // namespace kavro::netinfo
