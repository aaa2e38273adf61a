#include "updater/offer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "updater/helper.h"
#include "updater/version.h"

namespace kavro::updater {

namespace {

// The longest idle time honoured; larger values are clamped so that they still fit a duration.
constexpr int64_t kMaxMinIdleSeconds = std::numeric_limits<int32_t>::max();

}  // namespace

std::string stringValue(const json::Json& message, std::initializer_list<std::string_view> keys) {
  if (!message.is_object()) return "";
  for (std::string_view key : keys) {
    const json::Json* v = json::Get(message, key);
    if (!v || !v->is_string()) continue;
    std::string_view s = text::TrimSpace(v->get_ref<const std::string&>());
    if (!s.empty()) return std::string(s);
  }
  return "";
}

int64_t intValue(const json::Json* value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (!value) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return kMin;
    return static_cast<int64_t>(d);
  }
  // Leading blanks, a sign and digits, as in a version's part: "15s" is 15.
  if (value->is_string()) return parseNumericPart(text::TrimSpace(value->get_ref<const std::string&>())).value_or(0);
  return 0;
}

Result<Offer> parseOffer(const json::Json& message) {
  Offer o;
  o.Version = normalizeVersion(stringValue(message, {"target_version", "version", "latest_version"}));
  if (o.Version.empty()) return Error::New("missing target version");
  o.URL = stringValue(message, {"url", "download_url", "package_url", "asset_url"});
  if (o.URL.empty()) return Error::New("missing package URL");
  o.SHA256 = text::ToLower(stringValue(message, {"sha256", "checksum"}));
  int64_t idle = intValue(json::Get(message, "min_idle_seconds"));
  if (idle < 1) {
    o.MinIdle = kDefaultMinIdle;
  } else {
    o.MinIdle = std::chrono::seconds(std::min(idle, kMaxMinIdleSeconds));
  }
  if (int64_t verify = intValue(json::Get(message, "verify_seconds")); verify >= 1) {
    o.VerifySeconds = static_cast<int>(std::clamp<int64_t>(verify, kMinVerifySeconds, kMaxVerifySeconds));
  } else {
    o.VerifySeconds = kDefaultVerifySeconds;
  }
  o.RolloutID = stringValue(message, {"rollout_id"});
  o.NotesURL = stringValue(message, {"notes_url", "release_url"});
  o.RequestedBy = stringValue(message, {"requested_by"});
  if (std::string fa = stringValue(message, {"force_after"}); !fa.empty()) o.ForceAfter = ParseRFC3339(fa);
  o.Raw = message;
  return o;
}

}  // namespace kavro::updater
