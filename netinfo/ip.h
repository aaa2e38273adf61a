// IP address texts as the panel expects them: parsing, the canonical text form, and the
// private / public classification used to pick LAN and public addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::netinfo {

// An IPv4 or IPv6 address, always held in 16 bytes (IPv4 as the IPv4-mapped form).
struct IP {
  std::array<uint8_t, 16> b{};
  friend bool operator==(const IP&, const IP&) = default;
};

// Parses dotted IPv4 or textual IPv6 (zones refused); nullopt when it is neither.
std::optional<IP> ParseIP(std::string_view s);
IP FromV4(const std::array<uint8_t, 4>& v4);
// The 4 bytes of an IPv4 or IPv4-mapped address; nullopt for other IPv6 addresses.
std::optional<std::array<uint8_t, 4>> To4(const IP& ip);
// Dotted decimal for IPv4 (and IPv4-mapped), the shortest lower-case form for IPv6.
std::string String(const IP& ip);

// 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool IsPrivateV4(const std::array<uint8_t, 4>& v4);
// Globally routable as far as the agent can tell: global unicast, and for IPv4 not private,
// for IPv6 not unique-local (fc00::/7). Carrier-grade NAT space (100.64.0.0/10) counts as public.
bool IsPublic(const IP& ip);

}  // namespace kavro::netinfo
