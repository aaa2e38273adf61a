#include "tuya/cache.h"

#include <cstdlib>
#include <ctime>

#include "core/fs.h"
#include "core/text.h"
#include "tuya/arp.h"

namespace kavro::tuya {

namespace {

struct dataPaths {
  std::mutex mu;
  bool set = false;
  std::string cache;
  std::string cloud;
};

dataPaths& paths() {
  static dataPaths p;
  return p;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

void fixPathsLocked(dataPaths& p) {
  p.cache = tuyaDataPath("cache.json");
  p.cloud = tuyaDataPath("devices.json");
  p.set = true;
}

// Every cache read is bounded: a few thousand devices at most fit well under it.
constexpr size_t kMaxCacheBytes = fs::kMaxFileBytes;

}  // namespace

std::string tuyaDataDir() {
  const char* v = std::getenv(std::string(kTuyaDataDirEnv).c_str());
  std::string_view dir = text::TrimSpace(v ? v : "");
  return dir.empty() ? std::string(kDefaultTuyaDataDir) : std::string(dir);
}

std::string tuyaDataPath(std::string_view name) { return joinPath(tuyaDataDir(), name); }

void InitTuyaDataPaths() {
  auto& p = paths();
  std::lock_guard<std::mutex> l(p.mu);
  fixPathsLocked(p);
}

std::string deviceCachePath() {
  auto& p = paths();
  std::lock_guard<std::mutex> l(p.mu);
  if (!p.set) fixPathsLocked(p);
  return p.cache;
}

std::string cloudDevicesPath() {
  auto& p = paths();
  std::lock_guard<std::mutex> l(p.mu);
  if (!p.set) fixPathsLocked(p);
  return p.cloud;
}

json::Json ToJSON(const DeviceCache& c) {
  json::Json j = json::Json::object();
  j["updated_at"] = c.UpdatedAt;
  j["ttl_sec"] = c.TTLSec;
  j["devices"] = c.Devices.is_object() ? c.Devices : json::Json::object();
  return j;
}

Result<DeviceCache> ParseDeviceCache(std::string_view text) {
  auto parsed = json::Parse(text, kMaxCacheBytes);
  if (!parsed) return Error::Wrap("parse device cache", parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return Error::New("parse device cache: not a json object");
  DeviceCache c;
  if (const auto* v = json::Get(j, "updated_at"); v && !v->is_null()) {
    if (!v->is_number_integer()) return Error::New("parse device cache: updated_at is not an integer");
    c.UpdatedAt = v->get<int64_t>();
  }
  c.TTLSec = 0;
  if (const auto* v = json::Get(j, "ttl_sec"); v && !v->is_null()) {
    if (!v->is_number_integer()) return Error::New("parse device cache: ttl_sec is not an integer");
    auto ttl = v->get<int64_t>();
    c.TTLSec = ttl > 0 && ttl <= INT32_MAX ? static_cast<int>(ttl) : 0;
  }
  if (c.TTLSec <= 0) c.TTLSec = kDefaultCacheTTLSec;
  c.Devices = json::Json::object();
  if (const auto* v = json::Get(j, "devices"); v && !v->is_null()) {
    if (!v->is_object()) return Error::New("parse device cache: devices is not an object");
    for (const auto& [mac, rec] : v->items()) {
      if (!rec.is_object()) return Error::New("parse device cache: device " + mac + " is not an object");
    }
    c.Devices = *v;
  }
  return c;
}

Result<DeviceCache> LoadDeviceCache() {
  auto data = fs::ReadFile(deviceCachePath(), kMaxCacheBytes);
  if (!data) {
    if (fs::IsNotExist(data.error())) return DeviceCache{};
    return data.error();
  }
  return ParseDeviceCache(*data);
}

std::mutex& deviceCacheWriteMutex() {
  static std::mutex mu;
  return mu;
}

Error saveDeviceCacheLocked(DeviceCache c) {
  if (!c.Devices.is_object()) c.Devices = json::Json::object();
  if (c.TTLSec <= 0) c.TTLSec = kDefaultCacheTTLSec;
  if (c.UpdatedAt <= 0) c.UpdatedAt = static_cast<int64_t>(std::time(nullptr));
  const std::string path = deviceCachePath();
  if (Error e = fs::MkdirAll(fs::Dir(path), 0755)) return e;
  json::EncodeOptions opts;
  opts.indent = "  ";
  // Local keys in clear: readable by the agent's user only, and never half written.
  return fs::WriteFileAtomic(path, json::Encode(ToJSON(c), opts), 0600);
}

Error SaveDeviceCache(DeviceCache c) {
  std::lock_guard<std::mutex> l(deviceCacheWriteMutex());
  return saveDeviceCacheLocked(std::move(c));
}

Result<CloudDevices> ParseCloudDevices(std::string_view text) {
  auto parsed = json::Parse(text, kMaxCacheBytes);
  if (!parsed) return Error::Wrap("parse cloud devices", parsed.error());
  if (!parsed->is_array()) return Error::New("parse cloud devices: not a json array");
  CloudDevices out;
  for (const auto& obj : *parsed) {
    if (!obj.is_object()) return Error::New("parse cloud devices: array member is not an object");
    const json::Json* id = json::Get(obj, "id");
    std::string key = id ? plainTextForm(*id) : "";
    if (key.empty()) continue;
    out[key] = obj;
  }
  return out;
}

Result<CloudDevices> LoadCloudDevicesByID() {
  auto data = fs::ReadFile(cloudDevicesPath(), kMaxCacheBytes);
  if (!data) {
    if (fs::IsNotExist(data.error())) return CloudDevices{};
    return data.error();
  }
  return ParseCloudDevices(*data);
}

void ResolveDeviceIP(std::string_view rawMAC, const Ctx& ctx, IPDone done) {
  std::string mac = NormalizeMAC(rawMAC);
  if (auto cache = LoadDeviceCache()) {
    if (const json::Json* rec = json::Get(cache->Devices, mac)) {
      if (auto ip = json::GetString(*rec, "ip"); ip && !ip->empty()) return done(*ip);
    }
  }
  ReadARPTable(ctx, [mac, done = std::move(done)](ARPTable arp) {
    auto it = arp.find(mac);
    done(it == arp.end() ? "" : it->second);
  });
}

}  // namespace kavro::tuya
