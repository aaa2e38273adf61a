#include "failover/config.h"

#include <limits>
#include <set>

#include "core/text.h"
#include "failover/system.h"
#include "systools/systools.h"

namespace kavro::failover {

Config DefaultConfig() { return Config{}; }

void ApplyMinimums(Config& cfg) {
  if (cfg.DownThreshold < 1) cfg.DownThreshold = 1;
  if (cfg.UpThreshold < 1) cfg.UpThreshold = 1;
  if (cfg.PingCount < 1) cfg.PingCount = 1;
  if (cfg.CheckInterval < std::chrono::nanoseconds(1)) cfg.CheckInterval = std::chrono::seconds(5);
  if (cfg.PingTimeout < std::chrono::nanoseconds(1)) cfg.PingTimeout = std::chrono::seconds(2);
  if (cfg.UserScriptPath.empty()) cfg.UserScriptPath = kDefaultUserScript;
}

// ---- text functions -------------------------------------------------------------------------

bool parseBool(std::string_view s, bool fallback) {
  std::string v = text::ToLower(text::TrimSpace(s));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

int64_t parseInt(std::string_view s, int64_t fallback) { return parseDecimal(s).value_or(fallback); }

std::optional<int64_t> parseDecimal(std::string_view s) { return text::ParseInt(text::TrimSpace(s)); }

Duration secondsOr(int64_t v, Duration fallback) {
  constexpr int64_t kNanos = 1'000'000'000;
  if (v > std::numeric_limits<int64_t>::max() / kNanos || v < std::numeric_limits<int64_t>::min() / kNanos)
    return fallback;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(v * kNanos));
}

Duration parseSeconds(std::string_view s, Duration fallback) {
  auto v = parseDecimal(s);
  return v ? secondsOr(*v, fallback) : fallback;
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    std::string_view v = text::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : list) {
    std::string v(text::TrimSpace(entry));
    if (v.empty() || !seen.insert(v).second) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// ---- the configuration ----------------------------------------------------------------------

namespace {

void applyAgentSection(Config& cfg, const systools::UciSection& s) {
  auto opt = [&](const char* name) -> const std::string* {
    auto it = s.options.find(name);
    return it == s.options.end() ? nullptr : &it->second;
  };
  if (auto v = opt("failover_enabled")) cfg.Enabled = parseBool(*v, cfg.Enabled);
  if (auto v = opt("failover_check_interval")) cfg.CheckInterval = parseSeconds(*v, cfg.CheckInterval);
  if (auto v = opt("failover_down_threshold")) cfg.DownThreshold = parseInt(*v, cfg.DownThreshold);
  if (auto v = opt("failover_up_threshold")) cfg.UpThreshold = parseInt(*v, cfg.UpThreshold);
  if (auto v = opt("failover_startup_delay")) cfg.StartupDelay = parseSeconds(*v, cfg.StartupDelay);
  if (auto v = opt("failover_ping_timeout")) cfg.PingTimeout = parseSeconds(*v, cfg.PingTimeout);
  if (auto v = opt("failover_ping_count")) cfg.PingCount = parseInt(*v, cfg.PingCount);
  if (auto targets = s.Values("failover_ping_targets"); !targets.empty())
    cfg.PingTargets = dedupeStrings(targets);
  if (auto v = opt("safety_reboot_enabled")) cfg.SafetyRebootEnabled = parseBool(*v, cfg.SafetyRebootEnabled);
  if (auto v = opt("safety_reboot_offline_threshold")) cfg.OfflineThreshold = parseSeconds(*v, cfg.OfflineThreshold);
  if (auto v = opt("safety_reboot_cooldown")) cfg.RebootCooldown = parseSeconds(*v, cfg.RebootCooldown);
  if (auto v = opt("failover_user_script")) cfg.UserScriptPath = std::string(text::TrimSpace(*v));
}

}  // namespace

Config ParseConfig(std::string_view textIn) {
  Config cfg = DefaultConfig();
  for (const auto& s : systools::ParseUciShow(textIn)) {
    if (s.type == "agent") {
      applyAgentSection(cfg, s);
    } else if (s.type == "low_bandwidth") {
      LowBandwidthConfig lb;
      lb.FirewallRules = dedupeStrings(s.Values("firewall_rules"));
      lb.StopServices = dedupeStrings(s.Values("stop_services"));
      lb.Interface = firstNonEmpty({s.Option("interface"), s.name});
      if (!lb.Interface.empty()) cfg.LowBandwidth.push_back(std::move(lb));
    }
  }
  ApplyMinimums(cfg);
  return cfg;
}

void LoadConfig(const Ctx& ctx, const System& sys, std::function<void(Result<Config>)> done) {
  sys.uciShow(ctx, kAgentPackage, [done = std::move(done)](Result<std::string> out) {
    if (!out) return done(Error::Wrap("uci show kavro-agent", out.error()));
    done(ParseConfig(*out));
  });
}

}  // namespace kavro::failover
