#include "net/ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavro::net {
namespace {

using namespace std::string_literals;

// Parses a text the test itself wrote; a typo in a table fails the case instead of crashing.
Address addr(const std::string& text) {
  auto a = ParseAddress(text);
  EXPECT_TRUE(a.has_value()) << "test address does not parse: " << text;
  return a.value_or(Address());
}

std::string show(const std::optional<Address>& a) { return a ? ToText(*a) : "(none)"; }

TEST(ParseAddress, CanonicalTextOfValidAddresses) {
  struct Case {
    std::string in;
    bool v4;
    std::string text;
  };
  const Case cases[] = {
      {"192.168.1.1", true, "192.168.1.1"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"2001:DB8::1", false, "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", false, "2001:db8::1:0:0:1"},  // first of equal runs
      {"1:0:0:2:0:0:0:3", false, "1:0:0:2::3"},                                 // the longest run
      {"2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
      {"2001:db8::", false, "2001:db8::"},
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"::0.0.0.1", false, "::1"},
      {"fe80::1", false, "fe80::1"},
      // IPv4-mapped stays IPv6 and is written with its dotted tail.
      {"::ffff:192.0.2.1", false, "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", false, "::ffff:192.0.2.1"},
      // The retired IPv4-compatible form is plain hexadecimal (RFC 5952), not ::1.2.3.4.
      {"::1.2.3.4", false, "::102:304"},
      {"::0.1.0.0", false, "::1:0"},
      {"::ffff:0:1.2.3.4", false, "::ffff:0:102:304"},
      // The longest text there is.
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", false, "::ffff:255.255.255.255"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->is_v4(), c.v4) << c.in;
    EXPECT_EQ(ToText(*a), c.text) << c.in;
    EXPECT_EQ(show(ParseAddress(ToText(*a))), c.text) << "canonical text reads back: " << c.in;
  }
}

TEST(ParseAddress, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4\n",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",  // leading zeros: octal to some readers, decimal to others
      "1.2.3.04",
      "256.1.1.1",
      "0x1.2.3.4",
      "1.2.3.4/24",
      "1.2.3.4:80",
      "fe80::1%eth0",  // zones
      "fe80::1%2",
      "ff02::1%lo",
      "1.2.3.4%eth0",
      "2001:00db8::1",  // five digits in a group
      "1::2::3",
      ":::",
      "1:2:3:4:5:6:7:8:9",
      "::ffff:1.2.3",
      "::ffff:01.2.3.4",
      "g::1",
      "[::1]",
      "1.2.3.4\0"s,  // a NUL must not cut the text short
      "1.2.3.4\0junk"s,
      "::1\0"s,
      "0000:0000:0000:0000:0000:ffff:255.255.255.2550",
      std::string(46, '1'),
      "1.2.3.4" + std::string(10000, ' '),
      std::string(100000, ':'),
      "not an address",
  };
  for (const auto& c : cases)
    EXPECT_FALSE(ParseAddress(c).has_value()) << "'" << c << "' (" << c.size() << " bytes) gave " << show(ParseAddress(c));
}

TEST(ParseAddress, MappedAddressesStandForTheirIPv4Address) {
  Address mapped = addr("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.is_v6());
  EXPECT_EQ(Unmapped(mapped), addr("10.1.2.3"));
  EXPECT_EQ(ToV4(mapped), addr("10.1.2.3").to_v4());
  EXPECT_EQ(ToV4(addr("10.1.2.3")), addr("10.1.2.3").to_v4());
  EXPECT_EQ(ToV4(addr("::ffff:0.0.0.0")), AddressV4::any());
  // Neither the IPv4-compatible form nor its neighbours are mapped.
  for (const char* other : {"::10.1.2.3", "::fffe:10.1.2.3", "1::ffff:10.1.2.3", "2001:db8::1"}) {
    EXPECT_FALSE(ToV4(addr(other)).has_value()) << other;
    EXPECT_EQ(Unmapped(addr(other)), addr(other)) << other;
  }
}

TEST(Classification, EveryClassOfBothFamilies) {
  enum Class { kNone, kUnspecified, kLoopback, kLinkLocal, kMulticast, kPrivate, kPublic };
  struct Case {
    const char* in;
    Class want;
  };
  const Case cases[] = {
      {"0.0.0.0", kUnspecified},
      {"::", kUnspecified},
      {"::ffff:0.0.0.0", kUnspecified},
      {"127.0.0.1", kLoopback},
      {"127.255.255.254", kLoopback},
      {"::1", kLoopback},
      {"::ffff:127.0.0.1", kLoopback},
      {"::2", kPublic},
      {"128.0.0.1", kPublic},
      {"169.254.10.1", kLinkLocal},
      {"::ffff:169.254.0.1", kLinkLocal},
      {"169.253.255.255", kPublic},
      {"169.255.0.1", kPublic},
      {"fe80::1", kLinkLocal},
      {"febf:ffff::1", kLinkLocal},
      {"fec0::1", kPublic},  // retired site-local space is not told apart
      {"224.0.0.1", kMulticast},
      {"239.255.255.250", kMulticast},
      {"223.255.255.255", kPublic},
      {"240.0.0.1", kPublic},
      {"ff02::1", kMulticast},
      {"ff0e::1", kMulticast},
      {"10.0.0.0", kPrivate},
      {"10.255.255.255", kPrivate},
      {"9.255.255.255", kPublic},
      {"11.0.0.0", kPublic},
      {"172.16.0.1", kPrivate},
      {"172.31.255.255", kPrivate},
      {"172.15.255.255", kPublic},
      {"172.32.0.1", kPublic},
      {"192.168.0.0", kPrivate},
      {"192.167.255.255", kPublic},
      {"192.169.0.1", kPublic},
      {"::ffff:192.168.1.1", kPrivate},
      {"fc00::1", kPrivate},
      {"fd12:3456::1", kPrivate},
      {"fbff::1", kPublic},
      {"fe00::1", kPublic},
      {"100.64.0.1", kPublic},  // carrier-grade NAT
      {"100.127.255.255", kPublic},
      {"255.255.255.255", kNone},  // limited broadcast: none of the classes, and not public
      {"::ffff:255.255.255.255", kNone},
      {"255.255.255.254", kPublic},
      {"203.0.113.7", kPublic},
      {"::ffff:203.0.113.7", kPublic},
      {"2001:db8::1", kPublic},
      {"2a00:1450:4001:82b::200e", kPublic},
      {"::1.2.3.4", kPublic},
  };
  for (const auto& c : cases) {
    Address a = addr(c.in);
    EXPECT_EQ(IsUnspecified(a), c.want == kUnspecified) << c.in;
    EXPECT_EQ(IsLoopback(a), c.want == kLoopback) << c.in;
    EXPECT_EQ(IsLinkLocal(a), c.want == kLinkLocal) << c.in;
    EXPECT_EQ(IsMulticast(a), c.want == kMulticast) << c.in;
    EXPECT_EQ(IsPrivate(a), c.want == kPrivate) << c.in;
    EXPECT_EQ(IsPublic(a), c.want == kPublic) << c.in;
  }
}

TEST(Prefix, ParseAndText) {
  struct Case {
    std::string in;
    std::string text;  // empty: refused
    std::string masked;
  };
  const Case cases[] = {
      {"192.168.1.7/24", "192.168.1.7/24", "192.168.1.0/24"},  // host bits kept until masked
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"172.31.200.1/12", "172.31.200.1/12", "172.16.0.0/12"},
      {"10.1.2.3/0", "10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/31", "10.1.2.3/31", "10.1.2.2/31"},
      {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32"},
      {"2001:DB8:1:2::7/48", "2001:db8:1:2::7/48", "2001:db8:1::/48"},
      {"fd12:3456:789a::1/7", "fd12:3456:789a::1/7", "fc00::/7"},
      {"2001:db8::ff/121", "2001:db8::ff/121", "2001:db8::80/121"},
      {"::/0", "::/0", "::/0"},
      {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},  // stays an IPv6 block
      {"10.0.0.0/33", "", ""},
      {"::/129", "", ""},
      {"10.0.0.0/1000", "", ""},
      {"10.0.0.0", "", ""},
      {"10.0.0.0/", "", ""},
      {"/8", "", ""},
      {"10.0.0.0/08", "", ""},
      {"10.0.0.0/+8", "", ""},
      {"10.0.0.0/-1", "", ""},
      {"10.0.0.0/ 8", "", ""},
      {"10.0.0.0/8 ", "", ""},
      {"10.0.0.0/8/9", "", ""},
      {"10.0.0/8", "", ""},
      {"fe80::%eth0/64", "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(p.has_value()) << c.in << " gave " << ToText(*p);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(ToText(*p), c.text) << c.in;
    EXPECT_EQ(ToText(Masked(*p)), c.masked) << c.in;
  }
}

TEST(Prefix, LengthMustFitTheFamily) {
  EXPECT_TRUE(MakePrefix(addr("10.0.0.0"), 0).has_value());
  EXPECT_TRUE(MakePrefix(addr("10.0.0.0"), 32).has_value());
  EXPECT_FALSE(MakePrefix(addr("10.0.0.0"), 33).has_value());
  EXPECT_FALSE(MakePrefix(addr("10.0.0.0"), -1).has_value());
  EXPECT_TRUE(MakePrefix(addr("::"), 128).has_value());
  EXPECT_FALSE(MakePrefix(addr("::"), 129).has_value());
  // A mapped address is an IPv6 one: its lengths run to 128.
  EXPECT_TRUE(MakePrefix(addr("::ffff:10.0.0.0"), 104).has_value());
}

TEST(Prefix, MembershipWithinAndAcrossFamilies) {
  struct Case {
    const char* prefix;
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.50", true},
      {"192.168.1.0/24", "192.168.2.50", false},
      {"192.168.1.77/24", "192.168.1.50", true},  // the block's own host bits do not matter
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"10.0.0.4/31", "10.0.0.5", true},
      {"10.0.0.4/31", "10.0.0.6", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      // IPv4 blocks hold the mapped forms of their addresses, and no other IPv6 address.
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:11.1.2.3", false},
      {"10.0.0.0/8", "::10.1.2.3", false},
      {"10.0.0.0/8", "fd00::1", false},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::", false},
      // IPv6 blocks compare IPv4 addresses in their mapped form.
      {"fd00::/8", "fd00::1", true},
      {"fd00::/8", "fe00::1", false},
      {"fd00::/8", "10.1.2.3", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"::ffff:0:0/96", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::/0", "10.1.2.3", true},
      {"::/96", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p.has_value()) << c.prefix;
    EXPECT_EQ(PrefixContains(*p, addr(c.address)), c.want) << c.address << " in " << c.prefix;
  }
}

TEST(Broadcast, EveryHostBitSet) {
  struct Case {
    const char* address;
    int length;
    const char* want;  // nullptr: no answer
  };
  const Case cases[] = {
      {"192.168.1.7", 24, "192.168.1.255"},
      {"10.1.2.3", 8, "10.255.255.255"},
      {"172.16.5.4", 12, "172.31.255.255"},
      {"192.168.1.7", 25, "192.168.1.127"},
      {"192.168.1.200", 25, "192.168.1.255"},
      {"10.0.0.255", 24, "10.0.0.255"},
      {"10.0.0.4", 31, "10.0.0.5"},
      {"10.0.0.5", 31, "10.0.0.5"},
      {"10.0.0.5", 32, "10.0.0.5"},
      {"0.0.0.0", 0, "255.255.255.255"},
      {"192.168.1.7", 0, "255.255.255.255"},
      {"192.168.1.7", 33, nullptr},
      {"192.168.1.7", -1, nullptr},
  };
  for (const auto& c : cases) {
    auto b = BroadcastAddress(addr(c.address).to_v4(), c.length);
    if (!c.want) {
      EXPECT_FALSE(b.has_value()) << c.address << "/" << c.length;
      continue;
    }
    ASSERT_TRUE(b.has_value()) << c.address << "/" << c.length;
    EXPECT_EQ(ToText(*b), c.want) << c.address << "/" << c.length;
  }
}

}  // namespace
}  // namespace kavro::net
