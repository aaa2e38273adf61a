// The engine's persistent state, "/etc/kavro-agent/failover.json": the last safety reboot,
// whether connectivity has been seen since, and per WAN whether it was up, since when, and the
// default route the engine removed while it is down. One compact JSON object, keys in a fixed
// order, written to a temporary file beside it and moved into place.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "failover/interfaces.h"

namespace kavro::failover {

inline constexpr const char* kStateFile = "/etc/kavro-agent/failover.json";
inline constexpr const char* kStateTempFile = "/etc/kavro-agent/failover.json.tmp";
// A state file is a few hundred bytes; anything much larger is not one.
inline constexpr size_t kMaxStateFile = 256 << 10;

struct persistentIfaceState {
  bool Online = false;   // "online"
  int64_t Since = 0;     // "since": Unix seconds of the write that recorded the entry
  // "gateway", "device", "metric": the route the engine removed, while the WAN is down.
  std::optional<RemovedRoute> Removed;
  bool operator==(const persistentIfaceState&) const = default;
};

struct persistentState {
  int64_t LastRebootTS = 0;  // "last_reboot_ts": Unix seconds of the last safety reboot, 0 for none
  bool ConnRestored = false;  // "conn_restored"
  std::map<std::string, persistentIfaceState> Interfaces;  // "interfaces", left out when empty
  bool operator==(const persistentState&) const = default;
};

// {"last_reboot_ts":N,"conn_restored":B,"interfaces":{"NAME":{"online":B,"since":N}}} with the
// names in sorted order, the removed route's keys after "since" when there is one, no newline.
std::string encodeState(const persistentState& s);
// The inverse; members missing or null read as zero values, members of the wrong type fail.
Result<persistentState> decodeState(std::string_view data);

}  // namespace kavro::failover
