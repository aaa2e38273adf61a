#include "netinfo/interfaces.h"

#include <chrono>
#include <optional>

#include "core/context.h"
#include "core/text.h"
#include "net/ip.h"
#include "systools/systools.h"

namespace kavro::netinfo {

namespace {

constexpr auto kIpTimeout = std::chrono::seconds(10);

// The IPv4 address s names, written dotted or IPv4-mapped.
std::optional<net::AddressV4> ipv4Of(std::string_view s) {
  auto a = net::ParseAddress(s);
  if (!a) return std::nullopt;
  return net::ToV4(*a);
}

bool hasPrefix(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (text::HasPrefix(name, p)) return true;
  return false;
}

}  // namespace

json::OrderedJson ToJSON(const NetworkInterface& n) {
  json::OrderedJson j = json::OrderedJson::object();
  j["iface"] = n.Iface;
  j["ip"] = n.IP;
  j["cidr"] = n.CIDR;
  j["network"] = n.Network;
  if (!n.Broadcast.empty()) j["broadcast"] = n.Broadcast;
  return j;
}

bool ShouldScanInterface(std::string_view rawName, const std::vector<std::string>& flags) {
  std::string_view name = text::TrimSpace(rawName);
  if (name.empty() || name == "lo") return false;
  if (hasPrefix(name, {"tailscale", "wg", "tun", "tap", "ppp", "zt", "docker"})) return false;
  if (text::HasPrefix(name, "br-") && name != "br-lan") return false;
  bool up = false, broadcast = false, lowerUp = false;
  for (const auto& f : flags) {
    std::string u = text::ToUpper(f);
    if (u == "LOOPBACK" || u == "POINTOPOINT") return false;
    up = up || u == "UP";
    broadcast = broadcast || u == "BROADCAST";
    lowerUp = lowerUp || u == "LOWER_UP";
  }
  return up && broadcast && lowerUp;
}

bool IsRFC1918(std::string_view address) {
  auto v = ipv4Of(address);
  return v && net::IsPrivate(*v);
}

std::string deriveBroadcastAddress(std::string_view address, int prefixlen, std::string_view reported) {
  std::string_view rep = text::TrimSpace(reported);
  if (!rep.empty() && rep != address) {
    if (auto b = ipv4Of(rep)) return net::ToText(*b);
  }
  auto a = ipv4Of(address);
  // None for a /32, nor when the address itself has every host bit set (the upper one of a
  // /31, the last of a larger block): requests would only go back to the router.
  if (!a || prefixlen < 0 || prefixlen >= 32) return "";
  auto b = net::BroadcastAddress(*a, prefixlen);
  if (!b || *b == *a) return "";
  return net::ToText(*b);
}

bool ipInCIDR(std::string_view address, std::string_view network) {
  size_t slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  auto base = net::ParseAddress(network.substr(0, slash));
  // The length is any decimal integer text; a sign and leading zeros pass.
  auto bits = text::ParseInt(network.substr(slash + 1));
  auto ip = net::ParseAddress(address);
  if (!base || !bits || !ip || *bits < 0 || *bits > 128) return false;
  // A dotted network holds IPv4 addresses (IPv4-mapped ones included); an IPv6 one compares
  // IPv4 addresses in their mapped form.
  auto block = net::MakePrefix(*base, static_cast<int>(*bits));
  return block && net::PrefixContains(*block, *ip);
}

std::pair<std::string, std::string> findSubnetForIP(std::string_view address,
                                                    const std::vector<NetworkInterface>& interfaces) {
  for (const auto& n : interfaces) {
    if (!n.Network.empty() && ipInCIDR(address, n.Network)) return {n.Iface, n.Network};
  }
  return {"", ""};
}

namespace {
std::vector<NetworkInterface> select(const std::vector<systools::Link>& links) {
  std::vector<NetworkInterface> out;
  for (const auto& link : links) {
    if (!ShouldScanInterface(link.ifname, link.flags)) continue;
    for (const auto& a : link.addr_info) {
      if (a.family != "inet" || a.local.empty() || !IsRFC1918(a.local)) continue;
      NetworkInterface n;
      n.Iface = link.ifname;
      n.IP = a.local;
      n.CIDR = a.local + "/" + std::to_string(a.prefixlen);
      if (auto v = ipv4Of(a.local))
        if (auto block = net::MakePrefix(*v, a.prefixlen)) n.Network = net::ToText(net::Masked(*block));
      n.Broadcast = deriveBroadcastAddress(a.local, a.prefixlen, a.broadcast);
      out.push_back(std::move(n));
    }
  }
  return out;
}
}  // namespace

Result<std::vector<NetworkInterface>> InterfacesFromIpAddrJSON(std::string_view out) {
  auto links = systools::ParseIpAddrJSON(out);
  if (!links) return Error::Wrap("parse ip addr output", links.error());
  return select(*links);
}

void EnumerateInterfaces(const Ctx& parent, InterfacesDone done) {
  auto [ctx, cancel] = WithTimeout(parent, kIpTimeout);
  systools::IpJSON(ctx, {"addr", "show"}, [cancel = cancel, done = std::move(done)](Result<std::string> out) {
    cancel();
    if (!out) return done(out.error());
    done(InterfacesFromIpAddrJSON(*out));
  });
}

}  // namespace kavro::netinfo
