#include "tuya/scan.h"

#include <ctime>

namespace kavro::tuya {

Result<DiscoveryContext> loadDiscoveryContext() {
  DiscoveryContext dc;
  auto ifaces = EnumerateInterfaces();
  if (!ifaces) return ifaces.error();
  dc.interfaces = std::move(*ifaces);
  auto cloud = LoadCloudDevicesByID();
  if (!cloud) return cloud.error();
  dc.cloud = std::move(*cloud);
  dc.arp = ReadARPTable();
  return dc;
}

json::Json deviceRecord(const DiscoveryPacket& p, const json::Json* cloudRecord,
                        const std::vector<NetworkInterface>& interfaces) {
  auto [iface, subnet] = findSubnetForIP(p.IP, interfaces);
  json::Json r = json::Json::object();
  r["ip"] = p.IP;
  r["iface"] = iface;
  r["subnet"] = subnet;
  r["found_on_iface"] = iface;
  r["found_on_port"] = p.Port;
  r["discovery_source"] = "udp_broadcast";
  r["ports"] = json::Json::array({6666, 6667, 7000, 6668});
  r["tuya_verified"] = true;
  r["tuya_device_id"] = p.GwID;
  r["tuya_version"] = p.Version;
  r["tuya_product_key"] = p.Product;
  const json::Json* name = cloudRecord ? json::Get(*cloudRecord, "name") : nullptr;
  if (name) r["tuya_name"] = *name;
  else if (!p.Name.empty()) r["tuya_name"] = p.Name;
  if (!p.MAC.empty()) r["mac"] = p.MAC;
  if (cloudRecord) {
    if (const auto* key = json::Get(*cloudRecord, "key")) r["tuya_local_key"] = *key;
    if (const auto* pn = json::Get(*cloudRecord, "product_name")) r["tuya_product_name"] = *pn;
  }
  return r;
}

Result<CacheSnapshot> ScanAndPersistDevicesWith(const DiscoveryRunOptions& opts) {
  auto dc = loadDiscoveryContext();
  if (!dc) return dc.error();
  auto found = discoverDevices(opts, dc->interfaces, dc->cloud, dc->arp);
  if (!found) return found.error();

  json::Json devices = json::Json::object();
  for (const auto& p : *found) {
    const json::Json* cloudRecord = nullptr;
    if (auto it = dc->cloud.find(p.GwID); it != dc->cloud.end()) cloudRecord = &it->second;
    std::string mac;
    if (cloudRecord) {
      if (const auto* m = json::Get(*cloudRecord, "mac"); m && !m->is_null()) mac = NormalizeMAC(plainTextForm(*m));
    }
    if (mac.empty()) mac = MACForIP(dc->arp, p.IP);
    if (mac.empty()) continue;
    devices[mac] = deviceRecord(p, cloudRecord, dc->interfaces);
  }

  DeviceCache c;
  c.UpdatedAt = static_cast<int64_t>(std::time(nullptr));
  c.TTLSec = kDefaultCacheTTLSec;
  c.Devices = std::move(devices);
  if (Error e = SaveDeviceCache(c)) return e;
  return CacheSnapshot{c.UpdatedAt, c.TTLSec, std::move(c.Devices)};
}

Result<CacheSnapshot> ScanAndPersistDevices(Duration window) {
  DiscoveryRunOptions opts;
  opts.window = window;
  return ScanAndPersistDevicesWith(opts);
}

Result<CacheSnapshot> RefreshCachedDevices(const std::vector<std::string>& macs) {
  std::lock_guard<std::mutex> l(deviceCacheWriteMutex());
  auto cache = LoadDeviceCache();
  if (!cache) return cache.error();
  ARPTable arp = ReadARPTable();
  for (const auto& raw : macs) {
    std::string mac = NormalizeMAC(raw);
    auto rec = cache->Devices.find(mac);
    if (rec == cache->Devices.end()) continue;
    auto addr = arp.find(mac);
    if (addr == arp.end()) continue;
    (*rec)["ip"] = addr->second;
  }
  cache->UpdatedAt = static_cast<int64_t>(std::time(nullptr));
  if (Error e = saveDeviceCacheLocked(*cache)) return e;
  return CacheSnapshot{cache->UpdatedAt, cache->TTLSec, std::move(cache->Devices)};
}

}  // namespace kavro::tuya
