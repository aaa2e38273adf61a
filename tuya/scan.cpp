#include "tuya/scan.h"

#include <ctime>

#include "core/loop.h"

namespace kavro::tuya {

void loadDiscoveryContext(const Ctx& ctx, std::function<void(Result<DiscoveryContext>)> done) {
  auto cloud = std::make_shared<Result<CloudDevices>>(LoadCloudDevicesByID());
  using Listed = Result<std::vector<netinfo::NetworkInterface>>;
  netinfo::EnumerateInterfaces(ctx, [ctx, cloud, done = std::move(done)](Listed ifaces) {
    if (!ifaces) return done(ifaces.error());
    if (!*cloud) return done(cloud->error());
    auto dc = std::make_shared<DiscoveryContext>();
    dc->interfaces = std::move(*ifaces);
    dc->cloud = std::move(**cloud);
    ReadARPTable(ctx, [dc, done](ARPTable arp) {
      dc->arp = std::move(arp);
      done(std::move(*dc));
    });
  });
}

json::Json deviceRecord(const DiscoveryPacket& p, const json::Json* cloudRecord,
                        const std::vector<netinfo::NetworkInterface>& interfaces) {
  auto [iface, subnet] = netinfo::findSubnetForIP(p.IP, interfaces);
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

void DiscoverForCache(const DiscoveryRunOptions& opts, const Ctx& ctx, DiscoveredDone done) {
  loadDiscoveryContext(ctx, [opts, ctx, done = std::move(done)](Result<DiscoveryContext> dc) {
    if (!dc) {
      // done runs on the loop in every case, also when the tools answered inside the call.
      loop::Post([done, err = dc.error()] { done(err); });
      return;
    }
    auto context = std::make_shared<DiscoveryContext>(std::move(*dc));
    StartDiscovery(opts, context->interfaces, context->cloud, context->arp, ctx,
                   [context, done](Result<std::vector<DiscoveryPacket>> found) {
                     if (!found) return done(found.error());
                     done(Discovered{std::move(*context), std::move(*found)});
                   });
  });
}

Result<CacheSnapshot> PersistDiscovered(const Discovered& found) {
  const DiscoveryContext& dc = found.context;
  json::Json devices = json::Json::object();
  for (const auto& p : found.devices) {
    const json::Json* cloudRecord = nullptr;
    if (auto it = dc.cloud.find(p.GwID); it != dc.cloud.end()) cloudRecord = &it->second;
    std::string mac;
    if (cloudRecord) {
      if (const auto* m = json::Get(*cloudRecord, "mac"); m && !m->is_null()) mac = NormalizeMAC(plainTextForm(*m));
    }
    if (mac.empty()) mac = MACForIP(dc.arp, p.IP);
    if (mac.empty()) continue;
    devices[mac] = deviceRecord(p, cloudRecord, dc.interfaces);
  }

  DeviceCache c;
  c.UpdatedAt = static_cast<int64_t>(std::time(nullptr));
  c.TTLSec = kDefaultCacheTTLSec;
  c.Devices = std::move(devices);
  if (Error e = SaveDeviceCache(c)) return e;
  return CacheSnapshot{c.UpdatedAt, c.TTLSec, std::move(c.Devices)};
}

void ScanAndPersistDevicesWith(const DiscoveryRunOptions& opts, ScanDone done) {
  auto shared = std::make_shared<ScanDone>(std::move(done));
  DiscoverForCache(opts, Background(), [shared](Result<Discovered> found) {
    if (!found) {
      Error err = found.error();
      // The caller's continuation may block (it saves, publishes): never on the loop.
      if (!loop::Blocking([shared, err] { (*shared)(err); })) (*shared)(err);
      return;
    }
    auto result = std::make_shared<Discovered>(std::move(*found));
    if (!loop::Blocking([shared, result] { (*shared)(PersistDiscovered(*result)); })) {
      (*shared)(Error::New("save tuya device cache: no thread available"));
    }
  });
}

void ScanAndPersistDevices(Duration window, ScanDone done) {
  DiscoveryRunOptions opts;
  opts.window = window;
  ScanAndPersistDevicesWith(opts, std::move(done));
}

Result<CacheSnapshot> RefreshCachedDevices(const std::vector<std::string>& macs, const ARPTable& arp) {
  std::lock_guard<std::mutex> l(deviceCacheWriteMutex());
  auto cache = LoadDeviceCache();
  if (!cache) return cache.error();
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
