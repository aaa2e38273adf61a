// Scannable interfaces, the neighbour table and the MAC normal form.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "core/fs.h"
#include "core/loop.h"
#include "netinfo/interfaces.h"
#include "systools/systools.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/tool_runner.h"
#include "tuya/arp.h"

namespace kavro::tuya {
namespace {

// The interface list lives in netinfo; discovery sends on what it lists.
using netinfo::deriveBroadcastAddress;
using netinfo::EnumerateInterfaces;
using netinfo::findSubnetForIP;
using netinfo::ipInCIDR;
using netinfo::IsRFC1918;
using netinfo::NetworkInterface;
using netinfo::ShouldScanInterface;

// Replaces the tool runner for one test: argv joined with blanks -> (output, error text).
class FakeTools {
 public:
  explicit FakeTools(std::map<std::string, std::pair<std::string, std::string>> answers)
      : saved_(systools::Runner()), answers_(std::move(answers)) {
    systools::Runner() = testutil::AnswerAtOnce([this](const Ctx&, const std::vector<std::string>& argv, bool, std::string* out) {
      std::string key;
      for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
      calls.push_back(key);
      auto it = answers_.find(key);
      if (it == answers_.end()) return Error::New("exec: \"" + argv[0] + "\": unexpected call");
      *out = it->second.first;
      return it->second.second.empty() ? Error() : Error::New(it->second.second);
    });
  }
  ~FakeTools() { systools::Runner() = saved_; }
  std::vector<std::string> calls;

 private:
  systools::RunFn saved_;
  std::map<std::string, std::pair<std::string, std::string>> answers_;
};

using Interfaces = Result<std::vector<NetworkInterface>>;

Interfaces enumerate() {
  return testutil::Await<Interfaces>([](std::function<void(Interfaces)> done) { EnumerateInterfaces(Background(), done); });
}

ARPTable readARP() {
  return testutil::Await<ARPTable>([](std::function<void(ARPTable)> done) { ReadARPTable(Background(), done); });
}

TEST(NormalizeMAC, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" AA-BB-CC-DD-EE-FF ", "aa:bb:cc:dd:ee:ff"},
      {"AABBCCDDEEFF", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb", "aa:bb"},
      {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
      {"zzzzzzzzzzzz", "zz:zz:zz:zz:zz:zz"},  // not checked to be hexadecimal
      {"aabbccddeef", "aabbccddeef"},          // 11 characters: left alone
      {"aa-bb-cc-dd-ee", "aa:bb:cc:dd:ee"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeMAC(c.in), c.want) << "input '" << c.in << "'";
}

TEST(ShouldScanInterface, NamesAndFlags) {
  const std::vector<std::string> good = {"BROADCAST", "MULTICAST", "UP", "LOWER_UP"};
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool want;
  } cases[] = {
      {"br-lan", good, true},
      {" br-lan ", good, true},
      {"br-guest", good, false},
      {"wlan0", good, true},
      {"wlan0", {"broadcast", "up", "lower_up"}, true},  // compared in upper case
      {"pppoe-wan", good, false},
      {"lo", good, false},
      {"", good, false},
      {"wg0", good, false},
      {"tailscale0", good, false},
      {"docker0", good, false},
      {"zt1", good, false},
      {"tun0", good, false},
      {"tap0", good, false},
      {"eth0", {"BROADCAST", "UP"}, false},                           // carrier down
      {"eth0", {"UP", "LOWER_UP"}, false},                            // no broadcast
      {"eth0", {"BROADCAST", "UP", "LOWER_UP", "LOOPBACK"}, false},
      {"eth0", {"BROADCAST", "UP", "LOWER_UP", "POINTOPOINT"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldScanInterface(c.name, c.flags), c.want) << "'" << c.name << "'";
}

TEST(AddressHelpers, RFC1918) {
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"172.16.0.1", true},   {"172.31.255.254", true},
      {"172.32.0.1", false},     {"172.15.0.1", false},    {"192.168.1.1", true},  {"192.169.0.1", false},
      {"100.64.0.1", false},     {"8.8.8.8", false},       {"::ffff:192.168.1.1", true}, {"fd00::1", false},
      {"garbage", false},        {"", false},              {"192.168.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRFC1918(c.ip), c.want) << c.ip;
}

TEST(AddressHelpers, BroadcastAddress) {
  struct Case {
    std::string ip;
    int prefix;
    std::string reported, want;
  } cases[] = {
      {"192.168.1.1", 24, "", "192.168.1.255"},
      {"192.168.1.1", 24, " 192.168.1.127 ", "192.168.1.127"},  // the reported one wins
      {"192.168.1.1", 24, "192.168.1.1", "192.168.1.255"},      // equal to the address: ignored
      {"192.168.1.1", 24, "not-an-ip", "192.168.1.255"},
      {"10.1.2.3", 8, "", "10.255.255.255"},
      {"10.0.0.5", 32, "", ""},
      {"10.0.0.5", 31, "", ""},  // the host bit is already set
      {"10.0.0.4", 31, "", "10.0.0.5"},
      {"10.0.0.255", 24, "", ""},  // already all host bits
      {"bogus", 24, "", ""},
      {"0.0.0.0", 0, "", "255.255.255.255"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deriveBroadcastAddress(c.ip, c.prefix, c.reported), c.want) << c.ip << "/" << c.prefix;
}

TEST(AddressHelpers, IPInCIDR) {
  struct Case {
    std::string ip, net;
    bool want;
  } cases[] = {
      {"192.168.1.50", "192.168.1.0/24", true},
      {"192.168.2.50", "192.168.1.0/24", false},
      {"192.168.1.50", "192.168.1.77/24", true},  // host bits of the network text ignored
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.4", "10.1.2.3/32", false},
      {"::ffff:10.1.2.3", "10.0.0.0/8", true},
      {"fd00::1", "fd00::/8", true},
      {"fd00::1", "10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"10.1.2.3", "10.0.0.0", false},
      {"nope", "10.0.0.0/8", false},
      {"10.1.2.3", "nope/8", false},
      {"10.1.2.3", "10.0.0.0/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipInCIDR(c.ip, c.net), c.want) << c.ip << " in " << c.net;
}

TEST(AddressHelpers, FindSubnetForIP) {
  std::vector<NetworkInterface> ifs = {
      {"wan0", "10.9.0.2", "10.9.0.2/32", "", ""},  // no network: never matches
      {"br-lan", "192.168.1.1", "192.168.1.1/24", "192.168.1.0/24", "192.168.1.255"},
      {"wlan1", "192.168.1.200", "192.168.1.200/16", "192.168.0.0/16", "192.168.255.255"},
  };
  EXPECT_EQ(findSubnetForIP("192.168.1.9", ifs), std::make_pair(std::string("br-lan"), std::string("192.168.1.0/24")));
  EXPECT_EQ(findSubnetForIP("192.168.7.9", ifs), std::make_pair(std::string("wlan1"), std::string("192.168.0.0/16")));
  EXPECT_EQ(findSubnetForIP("10.9.0.2", ifs), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(findSubnetForIP("", ifs), std::make_pair(std::string(), std::string()));
}

// Output shaped as `ip -j addr show` prints it on a router.
constexpr const char* kIpAddrJSON = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]},
 {"ifindex":4,"ifname":"br-lan","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"192.168.1.1","prefixlen":24},
               {"family":"inet","local":"100.64.0.1","prefixlen":10},
               {"family":"inet6","local":"fd00::1","prefixlen":64},
               {"family":"inet","local":"10.0.0.9","prefixlen":32},
               {"family":"inet","local":"172.16.5.1","prefixlen":16,"broadcast":"172.16.5.255"}]},
 {"ifindex":5,"ifname":"br-guest","flags":["BROADCAST","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"192.168.3.1","prefixlen":24}]},
 {"ifindex":6,"ifname":"pppoe-wan","flags":["POINTOPOINT","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"10.64.0.7","prefixlen":32}]},
 {"ifindex":7,"ifname":"wlan0","flags":["BROADCAST","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"","prefixlen":24},
               {"family":"inet","local":"10.20.30.40","prefixlen":20}]},
 {"ifindex":8,"ifname":"eth9","flags":["BROADCAST","UP"],
  "addr_info":[{"family":"inet","local":"192.168.9.1","prefixlen":24}]}
])";

TEST(EnumerateInterfaces, SelectsPrivateAddressesOfScannableInterfaces) {
  FakeTools tools({{"ip -j addr show", {kIpAddrJSON, ""}}});
  auto got = enumerate();
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::vector<NetworkInterface> want = {
      {"br-lan", "192.168.1.1", "192.168.1.1/24", "192.168.1.0/24", "192.168.1.255"},
      {"br-lan", "10.0.0.9", "10.0.0.9/32", "10.0.0.9/32", ""},
      {"br-lan", "172.16.5.1", "172.16.5.1/16", "172.16.0.0/16", "172.16.5.255"},
      {"wlan0", "10.20.30.40", "10.20.30.40/20", "10.20.16.0/20", "10.20.31.255"},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(tools.calls, std::vector<std::string>{"ip -j addr show"});
  EXPECT_EQ(json::Encode(ToJSON(want[0])),
            R"({"iface":"br-lan","ip":"192.168.1.1","cidr":"192.168.1.1/24","network":"192.168.1.0/24","broadcast":"192.168.1.255"})");
  EXPECT_EQ(json::Encode(ToJSON(want[1])), R"({"iface":"br-lan","ip":"10.0.0.9","cidr":"10.0.0.9/32","network":"10.0.0.9/32"})");
}

TEST(EnumerateInterfaces, Failures) {
  struct Case {
    std::string out, err, want;
  } cases[] = {
      {"", "exit status 1", "exit status 1"},
      {"not json", "", "parse ip addr output"},
      {R"({"ifname":"br-lan"})", "", "not a json array"},
      {"[", "", "parse ip addr output"},
  };
  for (const auto& c : cases) {
    FakeTools tools({{"ip -j addr show", {c.out, c.err}}});
    auto got = enumerate();
    ASSERT_FALSE(got.ok()) << c.out;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }
  FakeTools empty({{"ip -j addr show", {"[]", ""}}});
  auto none = enumerate();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ReadARPTable, ParsesNeighbourLines) {
  FakeTools tools({{"ip neigh", {"192.168.1.50 dev br-lan lladdr AA:BB:CC:DD:EE:FF REACHABLE\n"
                                 "192.168.1.60 dev br-lan  FAILED\n"
                                 "192.168.1.61 dev br-lan lladdr 11-22-33-44-55-66 STALE\n"
                                 "fe80::1 dev br-lan lladdr 11:22:33:44:55:77 router STALE\n"
                                 "192.168.1.70 lladdr 00:00:00:00:00:01\n"  // 3 fields: skipped
                                 "192.168.1.71 dev br-lan INCOMPLETE lladdr\n"  // lladdr last: skipped
                                 "\n"
                                 "192.168.1.99 dev br-lan lladdr aa:bb:cc:dd:ee:ff DELAY\n",  // last wins
                                 ""}}});
  ARPTable want = {
      {"aa:bb:cc:dd:ee:ff", "192.168.1.99"},
      {"11:22:33:44:55:66", "192.168.1.61"},
  };
  EXPECT_EQ(readARP(), want);
}

// With IPv6 on the LAN (OpenWrt's default on br-lan) `ip neigh` lists a device's link-local
// and global IPv6 entries beside its IPv4 one, often after it. The table keeps the IPv4
// address, which is what sessions dial and what discovery matches.
TEST(ReadARPTable, IPv6EntriesNeverReplaceTheIPv4Address) {
  FakeTools tools({{"ip neigh", {"192.168.1.50 dev br-lan lladdr aa:bb:cc:dd:ee:01 REACHABLE\n"
                                 "fe80::a8bb:ccff:fedd:ee01 dev br-lan lladdr aa:bb:cc:dd:ee:01 STALE\n"
                                 "fd12:3456::a8bb:ccff:fedd:ee01 dev br-lan lladdr aa:bb:cc:dd:ee:01 REACHABLE\n"
                                 "fe80::2 dev br-lan lladdr aa:bb:cc:dd:ee:02 router STALE\n",
                                 ""}}});
  ARPTable got = readARP();
  EXPECT_EQ(got, (ARPTable{{"aa:bb:cc:dd:ee:01", "192.168.1.50"}}));
  EXPECT_EQ(MACForIP(got, "192.168.1.50"), "aa:bb:cc:dd:ee:01");
}

TEST(ReadARPTable, FailingToolGivesEmptyTable) {
  FakeTools tools({{"ip neigh", {"192.168.1.50 dev br-lan lladdr AA:BB:CC:DD:EE:FF REACHABLE\n", "exit status 2"}}});
  EXPECT_TRUE(readARP().empty());
}

// The real runner with an `ip` that never answers: ending the caller's context while it runs
// ends the run, and the table still comes, once, and empty.
TEST(ReadARPTable, ContextEndedWhileTheToolRunsAnswersOnceEmpty) {
  char tmpl[] = "/tmp/kavro-arp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string started = dir + "/started";
  ASSERT_FALSE(fs::WriteFileAtomic(dir + "/ip", "#!/bin/sh\ntouch " + started + "\nexec sleep 600\n", 0755));
  // The real runner, given the stand-in in place of the router's ip.
  auto tools = std::make_optional<testutil::StandInTools>(dir);

  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  auto got = std::make_shared<std::promise<ARPTable>>();
  ReadARPTable(ctx, [&calls, got](ARPTable table) {
    if (calls++ == 0) got->set_value(std::move(table));
  });
  EXPECT_TRUE(testutil::Eventually([&] { return fs::Exists(started); }, std::chrono::seconds(30)));
  cancel();
  auto outcome = got->get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(outcome.get().empty());
  testutil::DrainLoop();
  EXPECT_EQ(calls.load(), 1);

  tools.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavro::tuya
