// IP addresses and address blocks on asio's address types: reading and writing their texts,
// telling loopback, link-local, private and public addresses apart, block membership and
// broadcast addresses. Every failure is a value; nothing here throws.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::net {

using Address = boost::asio::ip::address;
using AddressV4 = boost::asio::ip::address_v4;

// Dotted-decimal IPv4 ("192.168.1.1", no leading zeros) or textual IPv6 ("fd00::1",
// "::ffff:192.0.2.1"); nullopt for anything else, blanks, zones ("fe80::1%eth0") and embedded
// NULs included. An IPv4-mapped IPv6 text gives an IPv6 address; Unmapped or ToV4 turn it into
// the IPv4 address it stands for.
std::optional<Address> ParseAddress(std::string_view text);

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for; any other
// address unchanged.
Address Unmapped(const Address& a);
// The IPv4 address of an IPv4 or IPv4-mapped address; nullopt for any other IPv6 address.
std::optional<AddressV4> ToV4(const Address& a);

// Dotted decimal for IPv4; for IPv6 the RFC 5952 form: lower case, no leading zeros, the first
// longest run of two or more zero groups written "::", dotted decimal only after ::ffff:.
std::string ToText(const Address& a);

// Classification. An IPv4-mapped address is judged as the IPv4 address it stands for.
bool IsUnspecified(const Address& a);  // 0.0.0.0, ::
bool IsLoopback(const Address& a);     // 127.0.0.0/8, ::1
bool IsLinkLocal(const Address& a);    // 169.254.0.0/16, fe80::/10
bool IsMulticast(const Address& a);    // 224.0.0.0/4, ff00::/8 (every scope)
bool IsPrivate(const Address& a);      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
// Globally routable as far as the agent can tell: none of the above, and not the limited
// broadcast 255.255.255.255. Carrier-grade NAT space (100.64.0.0/10) counts as public, as does
// every other range not named here (documentation, reserved, IPv4-compatible IPv6).
bool IsPublic(const Address& a);

// An address block. The address keeps the host bits it was given (192.168.1.7/24); the length
// always fits the family, 0..32 or 0..128.
class Prefix {
 public:
  const Address& address() const { return address_; }
  int length() const { return length_; }
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Prefix(const Address& a, int length) : address_(a), length_(length) {}
  friend std::optional<Prefix> MakePrefix(const Address& a, int length);
  Address address_;
  int length_ = 0;
};

// nullopt when length does not fit a's family.
std::optional<Prefix> MakePrefix(const Address& a, int length);
// "a.b.c.d/n" or "ipv6/n": an address as ParseAddress reads it, "/" and a decimal length
// without sign or leading zeros.
std::optional<Prefix> ParsePrefix(std::string_view text);
// "192.168.1.7/24".
std::string ToText(const Prefix& p);

// Whether the block holds a. An IPv4 block holds IPv4 addresses and their IPv4-mapped forms.
// An IPv6 block holds IPv6 addresses and every IPv4 address whose IPv4-mapped form it holds
// (::ffff:0:0/96 and ::/0 hold every IPv4 address).
bool PrefixContains(const Prefix& p, const Address& a);
// The block with every host bit of its address cleared: 192.168.1.0/24 for 192.168.1.7/24.
Prefix Masked(const Prefix& p);
// a with every host bit of a /length block set: 192.168.1.255 for 192.168.1.7/24,
// 255.255.255.255 for /0, a itself for /32 and a with its last bit set for /31 (such blocks
// have no broadcast address of their own; the caller decides). nullopt when length is not 0..32.
std::optional<AddressV4> BroadcastAddress(const AddressV4& a, int length);

}  // namespace kavro::net
