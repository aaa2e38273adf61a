// The neighbour (ARP) table and the one MAC normal form of the Tuya subsystem.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"

namespace kavro::tuya {

// Normalised MAC -> IPv4 address text, as read from `ip neigh`.
using ARPTable = std::map<std::string, std::string>;

// Lower case and colon-separated: "-" becomes ":", blanks around are dropped, and a bare
// 12-character form gets a ":" after every second character. Other texts come back after
// those steps unchanged; the characters are not checked to be hexadecimal.
std::string NormalizeMAC(std::string_view mac);

using ARPDone = std::function<void(ARPTable)>;
// Reads the IPv4 neighbour table with `ip neigh` (bounded to 10 seconds and by ctx) and hands
// it to done, once: on the loop, or inside this call when the tool runner answers at once.
// Never fails: when `ip neigh` cannot be run, or ctx ends first, the table is empty and MACs
// resolve through the device cache only. When a MAC is on several IPv4 lines the last one
// wins; IPv6 entries are left out.
void ReadARPTable(const Ctx& ctx, ARPDone done);

// The table built from `ip neigh` output (lines of fewer than 5 fields, entries without
// "lladdr" and addresses that are not IPv4 are skipped).
ARPTable ParseARPTable(std::string_view out);

// The MAC of some entry whose address equals ip, or empty.
std::string MACForIP(const ARPTable& table, std::string_view ip);

}  // namespace kavro::tuya
