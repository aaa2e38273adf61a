// The neighbour (ARP) table and the one MAC normal form of the Tuya subsystem.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kavro::tuya {

// Normalised MAC -> address text, as read from `ip neigh`.
using ARPTable = std::map<std::string, std::string>;

// Lower case and colon-separated: "-" becomes ":", blanks around are dropped, and a bare
// 12-character form gets a ":" after every second character. Other texts come back after
// those steps unchanged; the characters are not checked to be hexadecimal.
std::string NormalizeMAC(std::string_view mac);

// The neighbour table of every address family. Never fails: when `ip neigh` cannot be run the
// table is empty and MACs resolve through the device cache only. When a MAC is on several
// lines the last one wins.
ARPTable ReadARPTable();

// The table built from `ip neigh` output (lines of fewer than 5 fields and entries without
// "lladdr" are skipped).
ARPTable ParseARPTable(std::string_view out);

// The MAC of some entry whose address equals ip, or empty.
std::string MACForIP(const ARPTable& table, std::string_view ip);

}  // namespace kavro::tuya
