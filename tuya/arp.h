// The neighbour (ARP) table and the one MAC normal form of the Tuya subsystem.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kavro::tuya {

// Normalised MAC -> IPv4 address text, as read from `ip neigh`.
using ARPTable = std::map<std::string, std::string>;

// Lower case and colon-separated: "-" becomes ":", blanks around are dropped, and a bare
// 12-character form gets a ":" after every second character. Other texts come back after
// those steps unchanged; the characters are not checked to be hexadecimal.
std::string NormalizeMAC(std::string_view mac);

// The IPv4 neighbour table. Never fails: when `ip neigh` cannot be run the table is empty and
// MACs resolve through the device cache only. When a MAC is on several IPv4 lines the last
// one wins; IPv6 entries are left out.
ARPTable ReadARPTable();

// The table built from `ip neigh` output (lines of fewer than 5 fields, entries without
// "lladdr" and addresses that are not IPv4 are skipped).
ARPTable ParseARPTable(std::string_view out);

// The MAC of some entry whose address equals ip, or empty.
std::string MACForIP(const ARPTable& table, std::string_view ip);

}  // namespace kavro::tuya
