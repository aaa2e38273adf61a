// The router's address on its own LAN. OpenWrt's network state (ubus) is preferred, scored so
// that the "lan" interface and its bridge win; without it the kernel's interface list is
// scored against the firewall's LAN zone, leaving out gateway, VPN and container interfaces.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/ip.h"

namespace kavro::netinfo {

// One interface of the kernel's list.
struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<net::Address> Addrs;
};

// The outcome of a look-up or of a tool run that answers with its output.
using TextDone = std::function<void(Result<std::string>)>;

// Everything LAN discovery reads from the system; tests replace it. The file and the kernel's
// list answer at once; the tools start and report to done (on the loop for the real ones).
struct LANSystem {
  std::function<Result<std::string>(const std::string& path)> ReadFile;
  // In the kernel's order (interface index).
  std::function<Result<std::vector<NetInterface>>()> ListInterfaces;
  // Standard output of `ubus call network.interface dump`.
  std::function<void(TextDone done)> UbusDump;
  // Standard output of `uci -q show CONFIG`.
  std::function<void(const std::string& config, TextDone done)> UciShow;
  std::string RoutePath = "/proc/net/route";
};
// The real system (used by DiscoverLANIP(done)). Replace before concurrent use.
LANSystem& DefaultLANSystem();

// The LAN address to done, once; nothing waits for the tools meanwhile. done runs where the
// last tool reported (the loop for the real ones), or inside the call when nothing was run.
void DiscoverLANIP(TextDone done);
void DiscoverLANIP(const LANSystem& sys, TextDone done);

// ---- the pieces of the decision, exposed for tests ----------------------------------------

struct Candidate {
  std::string Interface;
  std::string Address;  // dotted IPv4
  int Score = 0;
};
// The best candidate's address: higher score, then for the same interface the numerically
// lower address, then the interface name in byte order. Empty when there is none.
std::string PickBest(std::vector<Candidate> candidates);

// Score of a ubus name (logical name, device or layer-3 device) of logical interface `logical`.
int StructuredScore(std::string_view name, std::string_view logical);
// Score of a kernel interface name given the LAN zone's networks and devices.
int FallbackScore(std::string_view name, const std::set<std::string>& lan_zone);

// The LAN address from a ubus interface dump; "no lan ip from ubus" when none qualifies.
Result<std::string> LANIPFromUbusDump(std::string_view dump);
// Interfaces that carry a default route with a gateway, from /proc/net/route's content.
std::set<std::string> GatewayInterfaces(std::string_view route_table);
// Networks of the firewall zones named "lan" and the devices of those networks, from the
// output of `uci -q show firewall` and `uci -q show network`.
std::set<std::string> LANZone(std::string_view firewall, std::string_view network);

}  // namespace kavro::netinfo
