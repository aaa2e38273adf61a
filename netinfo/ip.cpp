#include "netinfo/ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace kavro::netinfo {

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string z(s);  // inet_pton needs a terminated text
  IP ip;
  if (z.find(':') == std::string::npos) {
    std::array<uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, z.c_str(), v4.data()) != 1) return std::nullopt;
    return FromV4(v4);
  }
  if (::inet_pton(AF_INET6, z.c_str(), ip.b.data()) != 1) return std::nullopt;
  return ip;
}

IP FromV4(const std::array<uint8_t, 4>& v4) {
  IP ip;
  ip.b[10] = 0xff;
  ip.b[11] = 0xff;
  std::memcpy(ip.b.data() + 12, v4.data(), 4);
  return ip;
}

std::optional<std::array<uint8_t, 4>> To4(const IP& ip) {
  for (int i = 0; i < 10; i++)
    if (ip.b[i] != 0) return std::nullopt;
  if (ip.b[10] != 0xff || ip.b[11] != 0xff) return std::nullopt;
  return std::array<uint8_t, 4>{ip.b[12], ip.b[13], ip.b[14], ip.b[15]};
}

std::string String(const IP& ip) {
  char buf[64];
  if (auto v4 = To4(ip)) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    return buf;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(ip.b[2 * i] << 8 | ip.b[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  return out;
}

bool IsPrivateV4(const std::array<uint8_t, 4>& v4) {
  return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
}

bool IsPublic(const IP& ip) {
  if (auto v4 = To4(ip)) {
    const auto& a = *v4;
    if (a == std::array<uint8_t, 4>{0, 0, 0, 0}) return false;              // unspecified
    if (a == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;      // broadcast
    if (a[0] == 127) return false;                                           // loopback
    if ((a[0] & 0xf0) == 0xe0) return false;                                 // multicast
    if (a[0] == 169 && a[1] == 254) return false;                            // link-local
    return !IsPrivateV4(a);
  }
  static const IP unspecified{}, loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  if (ip == unspecified || ip == loopback) return false;
  if (ip.b[0] == 0xff) return false;                           // multicast, every scope
  if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if ((ip.b[0] & 0xfe) == 0xfc) return false;                  // unique-local fc00::/7
  return true;
}

}  // namespace kavro::netinfo
