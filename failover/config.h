// The failover configuration: the record the engine runs with, its defaults and minimums, and
// how it is filled from OpenWrt's package "kavro-agent" (sections of type "agent" and
// "low_bandwidth"). The small text functions here are shared by
// discovery, the health checks and the engine.
#pragma once

#include <functional>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::failover {

struct System;

inline constexpr const char* kAgentPackage = "kavro-agent";
inline constexpr const char* kDefaultUserScript = "/etc/kavro-agent/failover.user";

// One low-bandwidth WAN and what changes while only such WANs are up.
struct LowBandwidthConfig {
  std::string Interface;                   // UCI interface name in package "network"
  std::vector<std::string> FirewallRules;  // UCI section paths whose "enabled" option is switched
  std::vector<std::string> StopServices;   // init services stopped in low-bandwidth mode
  bool operator==(const LowBandwidthConfig&) const = default;
};

struct Config {
  bool Enabled = false;
  Duration CheckInterval = std::chrono::seconds(5);
  int64_t DownThreshold = 5;
  int64_t UpThreshold = 5;
  Duration StartupDelay = std::chrono::seconds(30);
  std::vector<std::string> PingTargets = {"8.8.8.8", "1.1.1.1"};
  Duration PingTimeout = std::chrono::seconds(2);
  int64_t PingCount = 1;
  bool SafetyRebootEnabled = true;
  Duration OfflineThreshold = std::chrono::seconds(600);
  Duration RebootCooldown = std::chrono::seconds(3600);
  std::vector<LowBandwidthConfig> LowBandwidth;
  std::string UserScriptPath = kDefaultUserScript;
  bool operator==(const Config&) const = default;
};

// A fresh record with the defaults.
Config DefaultConfig();

// The floors every path into the engine applies: thresholds and the ping count at least 1, a
// positive check interval (else 5 s) and ping time-out (else 2 s), a user script path (else the
// default). The start-up delay, offline threshold and cooldown are not bounded.
void ApplyMinimums(Config& cfg);

// ---- text functions -------------------------------------------------------------------------

// "1", "true", "yes", "on" / "0", "false", "no", "off" in any case around blanks; else fallback.
bool parseBool(std::string_view s, bool fallback);
// A signed base-10 integer (optional sign, nothing else, blanks around allowed); else fallback.
int64_t parseInt(std::string_view s, int64_t fallback);
// The same reading; nothing when the text is not such an integer.
std::optional<int64_t> parseDecimal(std::string_view s);
// parseInt times one second; fallback when it does not parse or does not fit a duration.
Duration parseSeconds(std::string_view s, Duration fallback);
// v whole seconds; fallback when no duration holds that many.
Duration secondsOr(int64_t v, Duration fallback);
// The first text not blank after trimming, trimmed; empty when none.
std::string firstNonEmpty(const std::vector<std::string>& texts);
// Entries trimmed, blanks and exact repeats dropped, first-seen order kept.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& list);

// ---- reading the configuration --------------------------------------------------------------

// The record from `uci show kavro-agent` output (read by systools::ParseUciShow): defaults, then every "agent" section in order
// (a later one wins option by option), every "low_bandwidth" section that names an interface,
// then the minimums. Never fails.
Config ParseConfig(std::string_view text);

// `uci show kavro-agent` through the system operations, parsed; the error
// "uci show kavro-agent: CAUSE" when uci fails or the package is missing. done runs as the
// system operation's callback does.
void LoadConfig(const Ctx& ctx, const System& sys, std::function<void(Result<Config>)> done);

}  // namespace kavro::failover
