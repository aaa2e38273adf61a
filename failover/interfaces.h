// The WANs the engine watches and their default routes. Discovery reads OpenWrt's "network"
// package, the interfaces' layer-3 devices from netifd (when ubus answers), the kernel's default
// routes and the interface addresses; route control adds and deletes one WAN's default route.
// Every healthy WAN keeps its own default route with its own metric, so the kernel sends traffic
// through the healthy WAN with the lowest metric.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::failover {

struct Config;
struct System;

struct WANInterface {
  std::string Name;     // UCI interface section name in package "network"
  std::string Device;   // Linux network device (layer 3: "pppoe-wan", "wwan0")
  std::string Gateway;  // IPv4 next hop
  int64_t Metric = 0;   // the interface's "metric" option
  std::string Proto;
  std::vector<std::string> DNSServers;
  bool LowBandwidth = false;
  std::string SrcIP;         // the device's IPv4 address, else the preferred source of its route
  bool RoutePresent = false;  // a default route for this WAN existed at discovery time
  bool operator==(const WANInterface&) const = default;
};

// One kernel default route.
struct Route {
  std::string Gateway;
  std::string Device;
  int64_t Metric = 0;  // 0 when the kernel shows none
  std::string SrcIP;
  std::string Proto;
  bool operator==(const Route&) const = default;
};

// A default route the engine deleted when its WAN went down, kept in the state file so that a
// later discovery still knows where that WAN's route goes while it is missing.
struct RemovedRoute {
  std::string Gateway;
  std::string Device;
  int64_t Metric = 0;
  bool operator==(const RemovedRoute&) const = default;
};

// The operations below run the router's tools through sys (which must outlive them) and report
// through done, on the loop or inside the call when the tools answer at once. A step that runs
// several tools starts each in the callback of the one before.
using RoutesFn = std::function<void(Result<std::vector<Route>>)>;
using SourceIPsFn = std::function<void(Result<std::map<std::string, std::string>>)>;
using WANsFn = std::function<void(Result<std::vector<WANInterface>>)>;
// The error, and whether the call took a route away.
using RemovedFn = std::function<void(Error, bool deleted)>;

// ip -j route show default, in the kernel's order. Errors: "ip route show default: CAUSE",
// "parse default routes: CAUSE".
void GetDefaultRoutes(const Ctx& ctx, const System& sys, RoutesFn done);

// Device name -> its first IPv4 address, from ip -j addr show. Errors: "ip addr show: CAUSE",
// "parse ip addr output: CAUSE".
void loadSourceIPs(const Ctx& ctx, const System& sys, SourceIPsFn done);

// Interface name -> layer-3 device, from `ubus call network.interface dump`; interfaces without
// one are absent. The error reads "parse ubus network dump: CAUSE".
Result<std::map<std::string, std::string>> parseL3Devices(std::string_view dump);

// The cellular modem protocols: ncm, qmi, mbim, wwan (any case, blanks around).
bool isLowBandwidthProto(std::string_view proto);

// The WANs of package "network": interface sections with a numeric "metric", other than "lan"
// and "loopback", matched loosely to a default route (empty fields and a route without metric
// match anything); a WAN without a device or gateway after matching is left out. A WAN with no
// route now uses the route the engine removed earlier (removed, by interface name) for its
// missing gateway and device. Sorted by metric, then name. Fails when uci or ip fails; a ubus
// that does not answer leaves the UCI device options in charge.
void DiscoverWANInterfaces(const Ctx& ctx, const Config& cfg, const System& sys,
                           const std::map<std::string, RemovedRoute>& removed, WANsFn done);

// Adds (deletes) the default route via gateway on device with metric, unless a route with all
// three exactly equal exists (does not exist): then nothing runs. A removal also says whether
// this call took a route away (netifd may have dropped it already).
void AddDefaultRoute(const Ctx& ctx, const System& sys, const std::string& gateway, const std::string& device,
                     int64_t metric, std::function<void(Error)> done);
void RemoveDefaultRoute(const Ctx& ctx, const System& sys, const std::string& gateway, const std::string& device,
                        int64_t metric, RemovedFn done);

}  // namespace kavro::failover
