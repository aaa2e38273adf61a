#include "net/ip.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kavro::net {

namespace {

namespace ip = boost::asio::ip;

// The longest valid text: six IPv6 groups of four digits, then a dotted IPv4 address.
constexpr size_t kMaxAddressText = 45;  // "0000:0000:0000:0000:0000:ffff:255.255.255.255"

constexpr uint32_t v4Block(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

bool inV4Block(const AddressV4& a, uint32_t network, int length) {
  uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
  return (a.to_uint() & mask) == network;
}

// The 16-byte form: IPv4 addresses as IPv4-mapped.
ip::address_v6::bytes_type mappedBytes(const Address& a) {
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton reads a terminated text and would accept a zone through asio; a NUL would cut
  // the text short and a zone ties the address to one host's interface names.
  if (text.empty() || text.size() > kMaxAddressText || text.find_first_of(std::string_view("%\0", 2)) != text.npos)
    return std::nullopt;
  char buf[kMaxAddressText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  boost::system::error_code ec;
  if (text.find(':') == text.npos) {
    auto v4 = ip::make_address_v4(buf, ec);
    if (ec) return std::nullopt;
    return Address(v4);
  }
  auto v6 = ip::make_address_v6(buf, ec);
  if (ec) return std::nullopt;
  return Address(v6);
}

Address Unmapped(const Address& a) {
  if (auto v4 = ToV4(a)) return *v4;
  return a;
}

std::optional<AddressV4> ToV4(const Address& a) {
  if (a.is_v4()) return a.to_v4();
  auto v6 = a.to_v6();
  if (!v6.is_v4_mapped()) return std::nullopt;
  auto b = v6.to_bytes();
  return AddressV4(AddressV4::bytes_type{b[12], b[13], b[14], b[15]});
}

std::string ToText(const Address& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  auto b = a.to_v6().to_bytes();
  // The C library writes ::a.b.c.d for the retired IPv4-compatible form (first 96 bits zero);
  // RFC 5952 keeps dotted decimal for ::ffff:a.b.c.d only.
  static const uint8_t zeros[12] = {};
  if (std::memcmp(b.data(), zeros, 12) == 0 && (b[12] | b[13]) != 0) {
    char out[16];
    std::snprintf(out, sizeof out, "::%x:%x", unsigned(b[12] << 8 | b[13]), unsigned(b[14] << 8 | b[15]));
    return out;
  }
  return ip::address_v6(b).to_string();  // without the scope, which ParseAddress never sets
}

bool IsUnspecified(const Address& a) { return Unmapped(a).is_unspecified(); }

bool IsLoopback(const Address& a) { return Unmapped(a).is_loopback(); }

bool IsLinkLocal(const Address& a) {
  if (auto v4 = ToV4(a)) return inV4Block(*v4, v4Block(169, 254, 0, 0), 16);
  return a.to_v6().is_link_local();
}

bool IsMulticast(const Address& a) { return Unmapped(a).is_multicast(); }

bool IsPrivate(const Address& a) {
  if (auto v4 = ToV4(a))
    return inV4Block(*v4, v4Block(10, 0, 0, 0), 8) || inV4Block(*v4, v4Block(172, 16, 0, 0), 12) ||
           inV4Block(*v4, v4Block(192, 168, 0, 0), 16);
  return (a.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
}

bool IsPublic(const Address& a) {
  if (IsUnspecified(a) || IsLoopback(a) || IsLinkLocal(a) || IsMulticast(a) || IsPrivate(a)) return false;
  auto v4 = ToV4(a);
  return !v4 || *v4 != AddressV4::broadcast();
}

std::optional<Prefix> MakePrefix(const Address& a, int length) {
  if (length < 0 || length > (a.is_v4() ? 32 : 128)) return std::nullopt;
  return Prefix(a, length);
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == text.npos) return std::nullopt;
  auto a = ParseAddress(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  if (!a || digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  return MakePrefix(*a, length);
}

std::string ToText(const Prefix& p) { return ToText(p.address()) + "/" + std::to_string(p.length()); }

// The asio network types below take lengths a Prefix has already checked, so they never throw.

bool PrefixContains(const Prefix& p, const Address& a) {
  auto len = static_cast<unsigned short>(p.length());
  if (p.address().is_v4()) {
    auto v4 = ToV4(a);
    return v4 && ip::network_v4(*v4, len).network() == ip::network_v4(p.address().to_v4(), len).network();
  }
  return ip::network_v6(ip::address_v6(mappedBytes(a)), len).network().to_bytes() ==
         ip::network_v6(ip::address_v6(mappedBytes(p.address())), len).network().to_bytes();
}

Prefix Masked(const Prefix& p) {
  auto len = static_cast<unsigned short>(p.length());
  if (p.address().is_v4()) return *MakePrefix(ip::network_v4(p.address().to_v4(), len).network(), p.length());
  return *MakePrefix(ip::network_v6(p.address().to_v6(), len).network(), p.length());
}

std::optional<AddressV4> BroadcastAddress(const AddressV4& a, int length) {
  if (length < 0 || length > 32) return std::nullopt;
  return ip::network_v4(a, static_cast<unsigned short>(length)).broadcast();
}

}  // namespace kavro::net
