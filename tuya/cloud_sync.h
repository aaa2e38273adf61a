// Synchronisation with the Tuya cloud: the token, the device list, and the two files that
// discovery and the device cache read (tinytuya.json with the project's credentials,
// devices.json with every device and its local key), both mode 0600. And the queued cloud
// request the panel asks for, whose outcome goes back as the "tuya_sync_completed" event.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace kavro::tuya {

inline constexpr std::string_view kTinyTuyaFile = "tinytuya.json";
inline constexpr std::string_view kCloudDevicesFile = "devices.json";
inline constexpr std::string_view kTuyaSyncCompletedEvent = "tuya_sync_completed";

// Fetches a token and the device list from the region's data centre and writes both files in
// directory (empty: the Tuya data directory now); done runs once on the loop with
// {"devices_synced": n, "storage_dir": dir}. The region is compared exactly ("eu", "cn", "in";
// anything else is the US). Synchronisations in the process write one after the other, each
// file replaced whole, on the pool; a failed write is the error. The project id is accepted and
// not used.
using SyncDone = std::function<void(Result<json::Json> result)>;
void SyncCloudDevices(const std::string& accessID, const std::string& accessSecret, const std::string& region,
                      const std::string& projectID, const std::string& directory, SyncDone done);

// The queued cloud request: a signed GET of "/v1.0/devices" at baseURL without token, logged
// ("Starting Tuya cloud sync", then "Tuya sync completed" or "Tuya sync failed"). done runs
// once on the loop with the event: {"event": "tuya_sync_completed"} with "data", the reply
// decoded (null when it is not JSON), or "error", the transport's error text.
using EventDone = std::function<void(json::OrderedJson event)>;
void RunQueuedCloudRequest(const std::string& baseURL, const std::string& clientID, const std::string& secret,
                           EventDone done);

// The event for a reply body or a transport error. Members that carry secrets ("local_key",
// "localKey", "access_token", "refresh_token") are left out of the data, at any depth: the
// event leaves the router.
json::OrderedJson TuyaSyncEvent(const Result<std::string>& reply);

}  // namespace kavro::tuya
