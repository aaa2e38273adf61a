#include "tuya/discovery.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/context.h"
#include "core/text.h"
#include "systools/systools.h"

namespace kavro::tuya {

namespace {

constexpr auto kIpTimeout = std::chrono::seconds(10);

// An address as 4 (IPv4, IPv4-mapped included) or 16 bytes.
struct IP {
  std::array<uint8_t, 16> b{};
  size_t len = 0;
};

std::optional<IP> parseIP(std::string_view s) {
  std::string z(s);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
    ip.len = 4;
    std::memcpy(ip.b.data(), &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      ip.len = 4;
      std::memcpy(ip.b.data(), a6.s6_addr + 12, 4);
    } else {
      ip.len = 16;
      std::memcpy(ip.b.data(), a6.s6_addr, 16);
    }
    return ip;
  }
  return std::nullopt;
}

std::optional<uint32_t> parseIPv4(std::string_view s) {
  auto ip = parseIP(s);
  if (!ip || ip->len != 4) return std::nullopt;
  return (uint32_t{ip->b[0]} << 24) | (uint32_t{ip->b[1]} << 16) | (uint32_t{ip->b[2]} << 8) | ip->b[3];
}

std::string formatIPv4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

uint32_t maskOf(int prefixlen) { return prefixlen <= 0 ? 0 : (prefixlen >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefixlen)); }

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
  auto v = parseIPv4(address);
  if (!v) return false;
  return (*v >> 24) == 10 || (*v & 0xfff00000u) == 0xac100000u || (*v & 0xffff0000u) == 0xc0a80000u;
}

std::string deriveBroadcastAddress(std::string_view address, int prefixlen, std::string_view reported) {
  std::string_view rep = text::TrimSpace(reported);
  if (!rep.empty() && rep != address) {
    if (auto b = parseIPv4(rep)) return formatIPv4(*b);
  }
  auto a = parseIPv4(address);
  if (!a || prefixlen < 0 || prefixlen >= 32) return "";
  uint32_t b = *a | ~maskOf(prefixlen);
  if (b == *a) return "";
  return formatIPv4(b);
}

bool ipInCIDR(std::string_view address, std::string_view network) {
  size_t slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view baseText = network.substr(0, slash);
  auto base = parseIP(baseText);
  auto bits = text::ParseInt(network.substr(slash + 1));
  auto ip = parseIP(address);
  if (!base || !bits || !ip || *bits < 0) return false;
  if (baseText.find(':') == std::string_view::npos) {
    // A dotted network holds IPv4 addresses only (IPv4-mapped ones included).
    if (*bits > 32 || ip->len != 4) return false;
    auto b = parseIPv4(baseText), a = parseIPv4(address);
    uint32_t m = maskOf(static_cast<int>(*bits));
    return b && a && (*b & m) == (*a & m);
  }
  if (*bits > 128) return false;
  auto to16 = [](const IP& x) {
    if (x.len == 16) return x.b;
    std::array<uint8_t, 16> o{};
    o[10] = o[11] = 0xff;
    std::memcpy(o.data() + 12, x.b.data(), 4);
    return o;
  };
  auto b = to16(*base), a = to16(*ip);
  size_t n = static_cast<size_t>(*bits);
  for (size_t i = 0; i < 16 && n > 0; ++i) {
    size_t take = n >= 8 ? 8 : n;
    n -= take;
    auto m = static_cast<uint8_t>(0xff << (8 - take));
    if ((b[i] & m) != (a[i] & m)) return false;
  }
  return true;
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
      if (a.prefixlen >= 0 && a.prefixlen <= 32) {
        auto v = parseIPv4(a.local);
        n.Network = formatIPv4(*v & maskOf(a.prefixlen)) + "/" + std::to_string(a.prefixlen);
      }
      n.Broadcast = deriveBroadcastAddress(a.local, a.prefixlen, a.broadcast);
      out.push_back(std::move(n));
    }
  }
  return out;
}
}  // namespace

Result<std::vector<NetworkInterface>> InterfacesFromIpAddrJSON(std::string_view out) {
  auto links = systools::ParseIpAddrJSON(out);
  if (!links) return links.error();
  return select(*links);
}

Result<std::vector<NetworkInterface>> EnumerateInterfaces() {
  auto [ctx, cancel] = WithTimeout(Background(), kIpTimeout);
  auto links = systools::IpAddrShow(ctx);
  cancel();
  if (!links) return links.error();
  return select(*links);
}

}  // namespace kavro::tuya
