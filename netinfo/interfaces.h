// Which of the router's LAN addresses are worth scanning: private IPv4 addresses of
// broadcast-capable, up interfaces, with their networks and broadcast addresses. Tuya discovery
// broadcasts on them and the LAN proxy offers them. `ip -j addr show` is reached through
// systools' replaceable runner.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::netinfo {

// One scannable IPv4 address of an interface.
struct NetworkInterface {
  std::string Iface;      // "iface", such as "br-lan"
  std::string IP;         // "ip"
  std::string CIDR;       // "cidr": address "/" prefix length
  std::string Network;    // "network": masked address "/" prefix length, such as 192.168.1.0/24
  std::string Broadcast;  // "broadcast", left out when empty

  bool operator==(const NetworkInterface&) const = default;
};

// {"iface","ip","cidr","network"[,"broadcast"]} in that order.
json::OrderedJson ToJSON(const NetworkInterface& n);

using InterfacesDone = std::function<void(Result<std::vector<NetworkInterface>>)>;
// Runs `ip -j addr show` (bounded to 10 seconds and by ctx); its failure, or output that is not
// the expected JSON, is the error. done runs once: on the loop, or inside this call when the
// tool runner answers at once.
void EnumerateInterfaces(const Ctx& ctx, InterfacesDone done);
// The same selection over output already captured.
Result<std::vector<NetworkInterface>> InterfacesFromIpAddrJSON(std::string_view out);

bool ShouldScanInterface(std::string_view name, const std::vector<std::string>& flags);
// True for IPv4 addresses (also written as IPv4-mapped IPv6) in 10/8, 172.16/12, 192.168/16.
bool IsRFC1918(std::string_view address);
// The reported broadcast when usable, else the address with every host bit set, else "".
std::string deriveBroadcastAddress(std::string_view address, int prefixlen, std::string_view reported);
// Whether network ("a.b.c.d/n", or an IPv6 prefix) holds address; false when either does not
// parse.
bool ipInCIDR(std::string_view address, std::string_view network);
// Name and Network of the first interface with a non-empty Network that holds address, or two
// empty texts.
std::pair<std::string, std::string> findSubnetForIP(std::string_view address,
                                                    const std::vector<NetworkInterface>& interfaces);

}  // namespace kavro::netinfo
