// The device inventory's files: cache.json (found devices keyed by MAC) and devices.json (the
// device list fetched from the Tuya cloud), both in the Tuya data directory. Cache records
// hold device local keys in clear: the file is written with mode 0600 and its content is never
// logged.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "tuya/udp.h"

namespace kavro::tuya {

inline constexpr std::string_view kTuyaDataDirEnv = "KAVRO_AGENT_TUYA_DATA_DIR";
inline constexpr std::string_view kDefaultTuyaDataDir = "/var/lib/kavro-agent/tuya";
inline constexpr int kDefaultCacheTTLSec = 21600;

// The data directory from the environment now (trimmed), or the default.
std::string tuyaDataDir();
// The directory joined with name.
std::string tuyaDataPath(std::string_view name);
// Fixes deviceCachePath and cloudDevicesPath from the environment. Called once at start-up
// (and by tests after they change the environment); the paths are fixed on first use
// otherwise.
void InitTuyaDataPaths();
std::string deviceCachePath();
std::string cloudDevicesPath();

// The content of cache.json.
struct DeviceCache {
  int64_t UpdatedAt = 0;                        // "updated_at": Unix seconds of the last write
  int TTLSec = kDefaultCacheTTLSec;             // "ttl_sec"
  json::Json Devices = json::Json::object();    // "devices": records by normalised MAC
};

// {"devices","ttl_sec","updated_at"}: keys in ascending order, as the file is written.
json::Json ToJSON(const DeviceCache& c);
// Validates and normalises (absent devices -> {}, ttl_sec <= 0 -> 21600).
Result<DeviceCache> ParseDeviceCache(std::string_view text);

// A missing file is an empty cache; an unreadable or malformed one is the error.
Result<DeviceCache> LoadDeviceCache();
// Creates the directory (0755), then replaces the file atomically with mode 0600. Writes of
// every caller are serialised by the inventory's write lock.
Error SaveDeviceCache(DeviceCache cache);

// devices.json indexed by the plain text of each object's "id"; a missing file is empty.
Result<CloudDevices> LoadCloudDevicesByID();
Result<CloudDevices> ParseCloudDevices(std::string_view text);

using IPDone = std::function<void(std::string ip)>;
// The cached "ip" of the device, else its neighbour-table address, else "". The cache is read
// on the calling thread (a file: not on the loop); done runs once, inside this call when the
// cache knows the device, else once the neighbour table is read (on the loop).
void ResolveDeviceIP(std::string_view mac, const Ctx& ctx, IPDone done);

// Serialises every load-modify-write of cache.json in the process (scan jobs, device list
// refreshes, refresh requests). Held only around file work, never across a discovery window.
std::mutex& deviceCacheWriteMutex();
// SaveDeviceCache for a caller that already holds deviceCacheWriteMutex().
Error saveDeviceCacheLocked(DeviceCache cache);

}  // namespace kavro::tuya
