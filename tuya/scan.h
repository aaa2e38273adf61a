// Rebuilding and refreshing the device cache: one discovery run rewrites it whole; a refresh
// only moves cached devices to their current neighbour-table addresses.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "netinfo/interfaces.h"
#include "tuya/cache.h"
#include "tuya/udp.h"

namespace kavro::tuya {

// What a scan or refresh saved.
struct CacheSnapshot {
  int64_t updated_at = 0;
  int ttl_sec = kDefaultCacheTTLSec;
  json::Json devices = json::Json::object();
};

struct DiscoveryContext {
  std::vector<netinfo::NetworkInterface> interfaces;
  CloudDevices cloud;
  ARPTable arp;
};
// Interfaces (their error is returned), cloud devices (their error is returned), ARP table.
// The cloud list is read on the calling thread (a file: not on the loop), the interfaces and
// the table through the loop; done runs once, on the loop or inside this call.
void loadDiscoveryContext(const Ctx& ctx, std::function<void(Result<DiscoveryContext>)> done);

using ScanDone = std::function<void(Result<CacheSnapshot>)>;
struct Discovered {
  DiscoveryContext context;
  std::vector<DiscoveryPacket> devices;
};
using DiscoveredDone = std::function<void(Result<Discovered>)>;

// Reads the interfaces, the cloud list and the neighbour table (loadDiscoveryContext: call it
// off the loop), then starts one discovery run on the loop; done runs on the loop.
void DiscoverForCache(const DiscoveryRunOptions& opts, const Ctx& ctx, DiscoveredDone done);
// Replaces the cache by the devices heard that have a MAC (writes files: not on the loop).
Result<CacheSnapshot> PersistDiscovered(const Discovered& found);

// One discovery run of the given window (8 s for scan jobs, 5 s for device list refreshes),
// then the cache is saved on the pool, where done runs. Called off the loop.
void ScanAndPersistDevices(Duration window, ScanDone done);
// The same with every run option given (tests shorten the request period).
void ScanAndPersistDevicesWith(const DiscoveryRunOptions& opts, ScanDone done);

// The cache record a discovered device is stored as.
json::Json deviceRecord(const DiscoveryPacket& p, const json::Json* cloudRecord,
                        const std::vector<netinfo::NetworkInterface>& interfaces);

// Sets "ip" of every given cached MAC that arp (the neighbour table, read before) knows, and
// saves (writes files: not on the loop).
Result<CacheSnapshot> RefreshCachedDevices(const std::vector<std::string>& macs, const ARPTable& arp);

}  // namespace kavro::tuya
