// Update offers as the panel sends them on the agent's private channel: a message whose "type"
// is "kavro_agent.update.offer", read leniently (several accepted names per member, the first
// non-blank text wins).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::updater {

inline constexpr const char* kOfferType = "kavro_agent.update.offer";
// The idle time an offer asks for when it names none (or one below a second).
inline constexpr std::chrono::seconds kDefaultMinIdle{30};

struct Offer {
  std::string Version;    // normalised; never empty
  std::string URL;        // never empty
  std::string SHA256;     // lower case; empty when the offer carries none
  Duration MinIdle = kDefaultMinIdle;
  std::string RolloutID;
  std::string NotesURL;
  WallClock::time_point ReceivedAt{};  // set when the offer is accepted
  std::string RequestedBy;
  std::optional<WallClock::time_point> ForceAfter;
  // How long the restarted agent has to prove itself before the helper puts the running
  // version back: "verify_seconds", 600 when absent or below 1, otherwise within 60..3600.
  int VerifySeconds = 600;
  json::Json Raw;         // the whole message
};

// The offer in message; "missing target version" or "missing package URL" when it has none.
Result<Offer> parseOffer(const json::Json& message);

// The trimmed text under the first of keys whose value is a text that is not blank; values of
// other kinds are skipped. Empty when no key qualifies.
std::string stringValue(const json::Json& message, std::initializer_list<std::string_view> keys);

// A whole number from a value of any kind: a text's leading integer (leading blanks allowed,
// 0 when there is none), an integer as is, a real's integer part; 0 for anything else. Clamped
// to the range of int64.
int64_t intValue(const json::Json* value);

}  // namespace kavro::updater
