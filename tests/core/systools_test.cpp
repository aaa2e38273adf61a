// The shared tool runner (real runs followed from the loop) and the readers of the tools'
// output: uci show, ip -j route and addr (against the real ip too), netifd's interface dump.
#include "systools/systools.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/loop.h"

namespace kavro::systools {
namespace {

struct Outcome {
  Error err;
  std::string out;
  bool on_loop = false;
};

Outcome runAsync(const std::vector<std::string>& argv, bool combined) {
  std::promise<Outcome> got;
  RunAsync(
      Background(), argv,
      [&](Error err, std::string out) { got.set_value({std::move(err), std::move(out), loop::OnLoop()}); }, combined);
  return got.get_future().get();
}

TEST(SystoolsRun, RealRunsReportOnTheLoop) {
  const std::vector<std::string> script = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  struct Case {
    const char* name;
    bool combined;
    std::string want;
  } cases[] = {{"standard output only", false, "out\n"}, {"output and error together", true, "out\nerr\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runAsync(script, c.combined);
    EXPECT_TRUE(o.on_loop);
    EXPECT_EQ(o.err.text(), "exit status 3");
    EXPECT_EQ(o.out, c.want);
  }
  Outcome missing = runAsync({"kavro-no-such-tool"}, false);
  EXPECT_TRUE(missing.on_loop);
  EXPECT_EQ(missing.err.text(), "exec: \"kavro-no-such-tool\": executable file not found in $PATH");
}

using Strings = std::vector<std::string>;

TEST(UciShow, SectionsOptionsAndLists) {
  const char* out =
      "network.wan=interface\n"
      "network.wan.proto='dhcp'\n"
      "network.wan.dns='192.0.2.53' '198.51.100.53'\n"  // a list as uci prints it
      "  network.lan=interface  \n"
      "network.wan.metric='10'\n"
      "network.wan.device=\"eth1\"\n"
      "network.@rule[0]=rule\n"
      "network.wan.ipaddr='a'\n"
      "network.wan.ipaddr='b'\n"  // a repeated key becomes a list, in line order
      "network.wan.ipaddr='c'\n"
      "network.wan.list_peers='x'\n"  // option names are kept as printed
      "network.wan.listeners='y'\n"
      "network.wan.a.b.c='deep'\n"  // only the third part names the option
      "garbage without equals\n"
      "single=oops\n"
      "\n"
      "network.wan=interface_again\n";  // a later type line overwrites
  auto s = ParseUciShow(out);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].package, "network");
  EXPECT_EQ(s[0].name, "wan");
  EXPECT_EQ(s[0].type, "interface_again");
  EXPECT_EQ(s[0].options, (std::map<std::string, std::string>{{"proto", "dhcp"},
                                                              {"metric", "10"},
                                                              {"device", "eth1"},
                                                              {"list_peers", "x"},
                                                              {"listeners", "y"},
                                                              {"a", "deep"}}));
  EXPECT_EQ(s[0].lists, (std::map<std::string, Strings>{{"dns", {"192.0.2.53", "198.51.100.53"}},
                                                        {"ipaddr", {"a", "b", "c"}}}));
  EXPECT_EQ(s[0].Values("dns"), (Strings{"192.0.2.53", "198.51.100.53"}));
  EXPECT_EQ(s[0].Values("proto"), (Strings{"dhcp"}));
  EXPECT_EQ(s[0].Option("dns"), "");
  EXPECT_EQ(s[1].name, "lan");
  EXPECT_EQ(s[1].type, "interface");
  EXPECT_EQ(s[2].name, "@rule[0]");
  EXPECT_EQ(s[2].type, "rule");
}

TEST(UciShow, QuotedListItems) {
  struct Case {
    const char* value;
    std::optional<Strings> list;  // nullopt: kept as one option value
    std::string option;
  };
  const Case cases[] = {
      {"'a' 'b' 'c'", Strings{"a", "b", "c"}, ""},
      {"'a b' 'c'", Strings{"a b", "c"}, ""},
      {"'it'\\''s' 'x'", Strings{"it's", "x"}, ""},
      {"'' 'x'", Strings{"", "x"}, ""},
      {"'only one'", std::nullopt, "only one"},
      {"plain", std::nullopt, "plain"},
      {"'a' b", std::nullopt, "a' b"},  // not every word quoted: one value, outer quotes trimmed
      {"'unterminated 'x", std::nullopt, "unterminated 'x"},
      {"  '\"value\"'  ", std::nullopt, "value"},  // blanks, then every quote around, trimmed
      {"'a'b'", std::nullopt, "a'b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto s = ParseUciShow(std::string("p.s=t\np.s.opt=") + c.value + "\n");
    ASSERT_EQ(s.size(), 1u);
    if (c.list) {
      EXPECT_EQ(s[0].lists["opt"], *c.list);
      EXPECT_EQ(s[0].options.count("opt"), 0u);
    } else {
      EXPECT_EQ(s[0].options["opt"], c.option);
      EXPECT_EQ(s[0].lists.count("opt"), 0u);
    }
  }
  // A list line after a single value keeps the value first.
  auto s = ParseUciShow("p.s.opt='one'\np.s.opt='two' 'three'\np.s.opt='four'\n");
  EXPECT_EQ(s[0].lists["opt"], (Strings{"one", "two", "three", "four"}));
}

TEST(IpRoutes, DecodeInKernelOrder) {
  auto ok = ParseRoutesJSON(
      R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth1","metric":10,"prefsrc":"192.0.2.9","protocol":"static","flags":[]},
          {"dst":"default","dev":"wwan0"},{"dst":"default","gateway":null,"metric":4294967295}])");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].gateway, "192.0.2.1");
  EXPECT_EQ((*ok)[0].metric, 10);
  EXPECT_EQ((*ok)[0].prefsrc, "192.0.2.9");
  EXPECT_EQ((*ok)[0].protocol, "static");
  EXPECT_EQ((*ok)[1].dev, "wwan0");
  EXPECT_EQ((*ok)[1].metric, 0);
  EXPECT_EQ((*ok)[2].metric, 4294967295);
  // A reading with the wrong shape is an error, never a route with blank fields (which would
  // match every WAN).
  struct Bad {
    const char* in;
    const char* want;
  };
  for (const auto& c : {Bad{"{}", "not a json array"}, Bad{"[1]", "route is not a json object"},
                        Bad{R"([{"metric":"10"}])", "member \"metric\" is not an integer"},
                        Bad{R"([{"metric":1.5}])", "member \"metric\" is not an integer"},
                        Bad{R"([{"dev":3}])", "member \"dev\" is not a string"},
                        Bad{R"([{"metric":18446744073709551615}])", "member \"metric\" is out of range"}}) {
    auto r = ParseRoutesJSON(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
  for (const char* bad : {"", "["}) EXPECT_FALSE(ParseRoutesJSON(bad)) << bad;
}

TEST(IpAddrs, LinksFlagsAndAddresses) {
  // As iproute2 prints it (trimmed to the members of two links).
  auto ok = ParseIpAddrJSON(
      R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":65536,"broadcast":"00:00:00:00:00:00",
           "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host","label":"lo",
                         "valid_life_time":4294967295,"preferred_life_time":4294967295},
                        {"family":"inet6","local":"::1","prefixlen":128,"scope":"host"}]},
          {"ifindex":2,"ifname":"br-lan","flags":["BROADCAST","UP"],
           "addr_info":[{"family":"inet","local":"192.168.1.1","prefixlen":24,"broadcast":"192.168.1.255"}]},
          {"ifindex":3,"ifname":"eth9","addr_info":null},{}])");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0].ifname, "lo");
  EXPECT_TRUE((*ok)[0].HasFlag("LOOPBACK"));
  EXPECT_FALSE((*ok)[1].HasFlag("LOOPBACK"));
  ASSERT_EQ((*ok)[0].addr_info.size(), 2u);
  EXPECT_EQ((*ok)[0].addr_info[1].family, "inet6");
  EXPECT_EQ((*ok)[0].addr_info[1].prefixlen, 128);
  ASSERT_EQ((*ok)[1].addr_info.size(), 1u);
  EXPECT_EQ((*ok)[1].addr_info[0].local, "192.168.1.1");
  EXPECT_EQ((*ok)[1].addr_info[0].broadcast, "192.168.1.255");
  EXPECT_TRUE((*ok)[2].addr_info.empty());
  EXPECT_EQ((*ok)[3].ifname, "");

  struct Bad {
    const char* in;
    const char* want;
  };
  for (const auto& c : {Bad{R"({"ifname":"x"})", "not a json array"}, Bad{"[7]", "link is not a json object"},
                        Bad{R"([{"ifname":1}])", "member \"ifname\" is not a string"},
                        Bad{R"([{"flags":"UP"}])", "member \"flags\" is not an array"},
                        Bad{R"([{"flags":[1]}])", "member \"flags\" holds a non-string"},
                        Bad{R"([{"addr_info":{}}])", "member \"addr_info\" is not an array"},
                        Bad{R"([{"addr_info":[1]}])", "address is not a json object"},
                        Bad{R"([{"addr_info":[{"local":7}]}])", "member \"local\" is not a string"},
                        Bad{R"([{"addr_info":[{"prefixlen":"24"}]}])", "member \"prefixlen\" is not an integer"}}) {
    auto r = ParseIpAddrJSON(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

// The readers against this machine's own ip (reads only): the loopback link is always there.
TEST(IpReaders, RealIpOutput) {
  Outcome addr = runAsync({"ip", "-j", "addr", "show"}, false);
  if (addr.err) GTEST_SKIP() << "ip -j addr show: " << addr.err.text();
  auto links = ParseIpAddrJSON(addr.out);
  ASSERT_TRUE(links) << links.error().text();
  bool loopback = false;
  for (const auto& l : *links) {
    for (const auto& a : l.addr_info)
      if (l.HasFlag("LOOPBACK") && a.family == "inet" && a.local == "127.0.0.1" && a.prefixlen == 8) loopback = true;
  }
  EXPECT_TRUE(loopback) << addr.out;

  Outcome route = runAsync({"ip", "-j", "route", "show"}, false);
  ASSERT_FALSE(route.err) << route.err.text();
  auto routes = ParseRoutesJSON(route.out);
  ASSERT_TRUE(routes) << routes.error().text() << "\n" << route.out;
  for (const auto& r : *routes) EXPECT_FALSE(r.dst.empty()) << route.out;
}

TEST(InterfaceDump, InterfacesAndTheirDefaultRoutes) {
  auto ok = ParseInterfaceDump(R"({"interface":[
      {"interface":"wan","up":true,"device":"eth0.2","l3_device":"pppoe-wan",
       "ipv4-address":[{"address":"203.0.113.7","mask":32},{"address":5},7],
       "route":[{"target":"0.0.0.0","mask":0,"nexthop":"203.0.113.1"}]},
      {"interface":"lan","up":"true","device":"br-lan","route":[{"target":" :: ","mask":0},{"target":"0.0.0.0"},
       {"target":"0.0.0.0","mask":8}]},
      {"interface":"lan6","up":true,"route":"x"},
      7]})");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].interface, "wan");
  EXPECT_TRUE((*ok)[0].up);
  EXPECT_EQ((*ok)[0].device, "eth0.2");
  EXPECT_EQ((*ok)[0].l3_device, "pppoe-wan");
  EXPECT_EQ((*ok)[0].ipv4_addresses, (Strings{"203.0.113.7"}));
  EXPECT_TRUE((*ok)[0].default_route);
  EXPECT_FALSE((*ok)[1].up);  // only a JSON true counts
  EXPECT_TRUE((*ok)[1].default_route);  // the IPv6 default, target trimmed
  EXPECT_FALSE((*ok)[2].default_route);

  struct Bad {
    const char* in;
    const char* want;
  };
  for (const auto& c : {Bad{"[]", "not a json object"}, Bad{"{}", "no interface list"},
                        Bad{R"({"interface":{}})", "no interface list"}}) {
    auto r = ParseInterfaceDump(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
  EXPECT_FALSE(ParseInterfaceDump("{not json"));
}

}  // namespace
}  // namespace kavro::systools
