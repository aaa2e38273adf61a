#include "netinfo/lan.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "core/fs.h"
#include "core/text.h"
#include "systools/systools.h"

namespace kavro::netinfo {

namespace {

using namespace std::chrono_literals;

// ubus and uci answer in milliseconds; a wedged ubusd must not stall presence for ever.
constexpr Duration kToolTimeout = 10s;
constexpr size_t kMaxRouteTable = 1 << 20;

constexpr std::string_view kSkippedPrefixes[] = {"tailscale", "wg", "tun", "tap", "ppp", "zt", "docker"};

// Starts run with a context bounded by kToolTimeout, released when it reports.
void bounded(const std::function<void(const Ctx&, TextDone)>& run, TextDone done) {
  auto [ctx, cancel] = WithTimeout(Background(), kToolTimeout);
  run(ctx, [cancel = cancel, done = std::move(done)](Result<std::string> out) {
    cancel();
    done(std::move(out));
  });
}

Result<std::vector<NetInterface>> listInterfacesReal() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ErrnoError("route ip+net: getifaddrs", errno);
  std::map<unsigned, NetInterface> byIndex;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    unsigned idx = ::if_nametoindex(a->ifa_name);
    if (idx == 0) continue;  // vanished meanwhile, or an alias label
    auto& ni = byIndex[idx];
    ni.Name = a->ifa_name;
    ni.Up = ni.Up || (a->ifa_flags & IFF_UP);
    ni.Loopback = ni.Loopback || (a->ifa_flags & IFF_LOOPBACK);
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      net::AddressV4::bytes_type v4;
      std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      ni.Addrs.push_back(net::AddressV4(v4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      boost::asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      ni.Addrs.push_back(boost::asio::ip::address_v6(v6));
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [idx, ni] : byIndex) out.push_back(std::move(ni));
  return out;
}

// The address when it is a private IPv4 one (IPv4-mapped included).
std::optional<net::AddressV4> privateV4(const net::Address& ip) {
  auto v4 = net::ToV4(ip);
  if (!v4 || !net::IsPrivate(*v4)) return std::nullopt;
  return v4;
}

// Addresses order by their 16-byte form, IPv4 as IPv4-mapped.
boost::asio::ip::address_v6::bytes_type orderBytes(const net::Address& ip) {
  if (auto v4 = net::ToV4(ip)) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, *v4).to_bytes();
  return ip.to_v6().to_bytes();
}

// The words of a UCI value: the items as uci prints them, each split at blanks too, since the
// network and device options also take several names in one item ('eth0 eth1').
std::vector<std::string> uciWords(const systools::UciSection& s, const std::string& option) {
  std::vector<std::string> words;
  for (const auto& item : s.Values(option))
    for (auto& w : text::Fields(item)) words.push_back(std::move(w));
  return words;
}

bool lessAddress(const std::string& a, const std::string& b) {
  auto pa = net::ParseAddress(a), pb = net::ParseAddress(b);
  if (!pa || !pb) return a < b;
  return orderBytes(*pa) < orderBytes(*pb);
}

}  // namespace

LANSystem& DefaultLANSystem() {
  static LANSystem sys{
      [](const std::string& path) { return fs::ReadFile(path, kMaxRouteTable); },
      listInterfacesReal,
      [](TextDone done) { bounded(systools::NetifdDump, std::move(done)); },
      [](const std::string& config, TextDone done) {
        bounded([config](const Ctx& ctx, TextDone d) { systools::UciShow(ctx, config, std::move(d)); },
                std::move(done));
      },
  };
  return sys;
}

std::string PickBest(std::vector<Candidate> c) {
  if (c.empty()) return "";
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.Interface == b.Interface) return lessAddress(a.Address, b.Address);
    return a.Interface < b.Interface;
  });
  return c.front().Address;
}

int StructuredScore(std::string_view name, std::string_view logical) {
  name = text::TrimSpace(name);
  logical = text::TrimSpace(logical);
  int score = 0;
  if (logical == "lan") score += 200;
  if (name == "br-lan") score += 150;
  if (text::HasPrefix(name, "br-")) score += 40;
  if (text::HasPrefix(name, "eth")) score += 20;
  if (text::HasPrefix(name, "lan")) score += 10;
  return score;
}

int FallbackScore(std::string_view name, const std::set<std::string>& lan_zone) {
  bool inZone = lan_zone.count(std::string(name)) > 0;
  int score = inZone ? 100 : 0;
  if (name == "br-lan") score = inZone ? 190 : 90;
  if (text::HasPrefix(name, "br-")) score += 30;
  if (text::HasPrefix(name, "eth")) score += 20;
  if (text::HasPrefix(name, "lan")) score += 10;
  return score;
}

Result<std::string> LANIPFromUbusDump(std::string_view dump) {
  if (text::TrimSpace(dump).empty()) return Error::New("empty ubus output");
  auto ifaces = systools::ParseInterfaceDump(dump);
  if (!ifaces) return Error::Wrap("parse ubus network dump", ifaces.error());
  std::vector<Candidate> candidates;
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.default_route) continue;
    std::string logical(text::TrimSpace(iface.interface));
    std::string device(text::TrimSpace(iface.device));
    std::string l3(text::TrimSpace(iface.l3_device));
    int score = std::max({StructuredScore(logical, logical), StructuredScore(device, logical),
                          StructuredScore(l3, logical)});
    std::string name = !l3.empty() ? l3 : !device.empty() ? device : logical;
    for (const auto& a : iface.ipv4_addresses) {
      auto ip = net::ParseAddress(std::string(text::TrimSpace(a)));
      if (!ip) continue;
      auto v4 = privateV4(*ip);
      if (!v4) continue;
      candidates.push_back({name, net::ToText(*v4), score});
    }
  }
  std::string best = PickBest(std::move(candidates));
  if (best.empty()) return Error::New("no lan ip from ubus");
  return best;
}

std::set<std::string> GatewayInterfaces(std::string_view route_table) {
  std::set<std::string> out;
  auto lines = text::Split(text::TrimSpace(route_table), '\n');
  for (size_t i = 1; i < lines.size(); i++) {
    auto f = text::Fields(lines[i]);
    if (f.size() < 4) continue;
    if (f[3].empty() || f[3].size() > 8) continue;
    char* end = nullptr;
    unsigned long flags = std::strtoul(f[3].c_str(), &end, 16);
    if (*end != '\0' || f[3][0] == '-' || f[3][0] == '+') continue;
    if (f[1] == "00000000" && f[2] != "00000000" && (flags & 0x2)) out.insert(f[0]);
  }
  return out;
}

std::set<std::string> LANZone(std::string_view firewall, std::string_view network) {
  std::vector<std::string> networks;
  for (const auto& zone : systools::ParseUciShow(firewall)) {
    if (zone.Option("name") != "lan") continue;
    for (auto& w : uciWords(zone, "network")) networks.push_back(std::move(w));
  }
  std::set<std::string> set;
  if (networks.empty()) return set;
  std::map<std::string, std::vector<std::string>> devices;
  for (const auto& sec : systools::ParseUciShow(network)) {
    auto& list = devices[sec.name];
    for (const char* option : {"device", "ifname", "ifnames"})
      for (auto& w : uciWords(sec, option)) list.push_back(std::move(w));
  }
  for (const auto& n : networks) {
    set.insert(n);
    if (auto it = devices.find(n); it != devices.end()) set.insert(it->second.begin(), it->second.end());
  }
  return set;
}

void DiscoverLANIP(TextDone done) { DiscoverLANIP(DefaultLANSystem(), std::move(done)); }

namespace {

// The fall-back's decision once the LAN zone is known (empty without uci).
Result<std::string> pickFromKernel(const std::vector<NetInterface>& ifaces, const std::set<std::string>& gateways,
                                   const std::set<std::string>& zone) {
  std::vector<Candidate> candidates;
  for (const auto& ni : ifaces) {
    if (ni.Name.empty() || !ni.Up || ni.Loopback) continue;
    if (std::any_of(std::begin(kSkippedPrefixes), std::end(kSkippedPrefixes),
                    [&](std::string_view p) { return text::HasPrefix(ni.Name, p); }))
      continue;
    if (gateways.count(ni.Name)) continue;
    for (const auto& addr : ni.Addrs) {
      auto v4 = privateV4(addr);
      if (!v4) continue;
      candidates.push_back({ni.Name, net::ToText(*v4), FallbackScore(ni.Name, zone)});
    }
  }
  std::string best = PickBest(std::move(candidates));
  if (best.empty()) return Error::New("no lan interface candidate found");
  return best;
}

// The fall-back: the kernel's list scored against the firewall's LAN zone.
void fallback(std::shared_ptr<const LANSystem> sys, TextDone done) {
  if (!sys->ListInterfaces) return done(Error::New("no interface list"));
  auto ifaces = sys->ListInterfaces();
  if (!ifaces) return done(ifaces.error());
  if (!sys->ReadFile) return done(Error::New("no route table"));
  auto routes = sys->ReadFile(sys->RoutePath);
  if (!routes) return done(routes.error());
  auto gateways = GatewayInterfaces(*routes);
  if (!sys->UciShow) return done(pickFromKernel(*ifaces, gateways, {}));
  auto list = std::make_shared<std::vector<NetInterface>>(std::move(*ifaces));
  sys->UciShow("firewall", [sys, list, gateways, done = std::move(done)](Result<std::string> fw) mutable {
    if (!fw) return done(pickFromKernel(*list, gateways, {}));
    sys->UciShow("network", [list, gateways, fw = std::move(*fw), done = std::move(done)](Result<std::string> net) {
      std::set<std::string> zone;
      if (net) zone = LANZone(fw, *net);
      done(pickFromKernel(*list, gateways, zone));
    });
  });
}

}  // namespace

void DiscoverLANIP(const LANSystem& sysIn, TextDone done) {
  auto sys = std::make_shared<const LANSystem>(sysIn);
  if (!sys->UbusDump) return fallback(std::move(sys), std::move(done));
  sys->UbusDump([sys, done = std::move(done)](Result<std::string> dump) mutable {
    if (dump) {
      auto ip = LANIPFromUbusDump(*dump);
      if (ip) return done(std::move(ip));
    }
    fallback(std::move(sys), std::move(done));
  });
}

}  // namespace kavro::netinfo
