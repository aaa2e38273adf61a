#include "failover/config.h"

#include <limits>
#include <set>

#include "core/text.h"
#include "failover/system.h"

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

std::string trimUCIValue(std::string_view s) { return std::string(text::Trim(text::TrimSpace(s), "'\"")); }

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

// ---- uci show -------------------------------------------------------------------------------

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The items of a value written as uci prints a list: single-quoted words separated by blanks,
// a quote inside an item written '\''. Nothing when the value has another shape.
std::optional<std::vector<std::string>> quotedItems(std::string_view v) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && blank(v[i])) ++i;
    if (i == v.size()) break;
    std::string item;
    while (i < v.size() && !blank(v[i])) {
      if (v[i] == '\'') {
        size_t close = v.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        item.append(v.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\'') {
        item.push_back('\'');
        i += 2;
      } else {
        return std::nullopt;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::string optionName(std::string_view name) {
  if (text::HasPrefix(name, "list")) {
    name.remove_prefix(4);
    if (!name.empty() && name.front() == '_') name.remove_prefix(1);
  }
  return std::string(name);
}

void addValues(uciSection& sec, const std::string& name, std::vector<std::string> values, bool list_line) {
  if (auto opt = sec.Options.find(name); opt != sec.Options.end()) {
    auto& list = sec.Lists[name];
    list.push_back(std::move(opt->second));
    sec.Options.erase(opt);
    for (auto& v : values) list.push_back(std::move(v));
    return;
  }
  if (auto l = sec.Lists.find(name); l != sec.Lists.end() || list_line) {
    auto& list = sec.Lists[name];
    for (auto& v : values) list.push_back(std::move(v));
    return;
  }
  sec.Options[name] = std::move(values.front());
}

}  // namespace

std::vector<uciSection> parseUCISections(std::string_view textIn) {
  std::vector<uciSection> out;
  std::map<std::string, size_t> index;
  for (const auto& raw : text::Split(textIn, '\n')) {
    std::string_view line = text::TrimSpace(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::TrimSpace(line.substr(0, eq));
    std::string_view rawValue = text::TrimSpace(line.substr(eq + 1));
    auto parts = text::Split(key, '.');
    if (parts.size() < 2) continue;
    std::string id = parts[0] + "." + parts[1];
    auto [it, added] = index.emplace(id, out.size());
    if (added) {
      uciSection sec;
      sec.Package = parts[0];
      sec.Name = parts[1];
      out.push_back(std::move(sec));
    }
    uciSection& sec = out[it->second];
    if (parts.size() == 2) {
      sec.Type = trimUCIValue(rawValue);
      continue;
    }
    std::string name = optionName(parts[2]);
    auto items = quotedItems(rawValue);
    if (items && items->size() >= 2) {
      addValues(sec, name, std::move(*items), true);
    } else {
      addValues(sec, name, {trimUCIValue(rawValue)}, false);
    }
  }
  return out;
}

// ---- the configuration ----------------------------------------------------------------------

namespace {

// The list values of an option followed by its single value when that is not blank.
std::vector<std::string> listAndOption(const uciSection& s, const std::string& name) {
  std::vector<std::string> out;
  if (auto l = s.Lists.find(name); l != s.Lists.end()) out = l->second;
  if (auto o = s.Options.find(name); o != s.Options.end() && !text::TrimSpace(o->second).empty())
    out.push_back(o->second);
  return out;
}

void applyAgentSection(Config& cfg, const uciSection& s) {
  auto opt = [&](const char* name) -> const std::string* {
    auto it = s.Options.find(name);
    return it == s.Options.end() ? nullptr : &it->second;
  };
  if (auto v = opt("failover_enabled")) cfg.Enabled = parseBool(*v, cfg.Enabled);
  if (auto v = opt("failover_check_interval")) cfg.CheckInterval = parseSeconds(*v, cfg.CheckInterval);
  if (auto v = opt("failover_down_threshold")) cfg.DownThreshold = parseInt(*v, cfg.DownThreshold);
  if (auto v = opt("failover_up_threshold")) cfg.UpThreshold = parseInt(*v, cfg.UpThreshold);
  if (auto v = opt("failover_startup_delay")) cfg.StartupDelay = parseSeconds(*v, cfg.StartupDelay);
  if (auto v = opt("failover_ping_timeout")) cfg.PingTimeout = parseSeconds(*v, cfg.PingTimeout);
  if (auto v = opt("failover_ping_count")) cfg.PingCount = parseInt(*v, cfg.PingCount);
  if (auto targets = listAndOption(s, "failover_ping_targets"); !targets.empty())
    cfg.PingTargets = dedupeStrings(targets);
  if (auto v = opt("safety_reboot_enabled")) cfg.SafetyRebootEnabled = parseBool(*v, cfg.SafetyRebootEnabled);
  if (auto v = opt("safety_reboot_offline_threshold")) cfg.OfflineThreshold = parseSeconds(*v, cfg.OfflineThreshold);
  if (auto v = opt("safety_reboot_cooldown")) cfg.RebootCooldown = parseSeconds(*v, cfg.RebootCooldown);
  if (auto v = opt("failover_user_script")) cfg.UserScriptPath = std::string(text::TrimSpace(*v));
}

}  // namespace

Config ParseConfig(std::string_view textIn) {
  Config cfg = DefaultConfig();
  for (const auto& s : parseUCISections(textIn)) {
    if (s.Type == "agent") {
      applyAgentSection(cfg, s);
    } else if (s.Type == "low_bandwidth") {
      LowBandwidthConfig lb;
      lb.FirewallRules = dedupeStrings(listAndOption(s, "firewall_rules"));
      lb.StopServices = dedupeStrings(listAndOption(s, "stop_services"));
      std::string iface;
      if (auto it = s.Options.find("interface"); it != s.Options.end()) iface = it->second;
      lb.Interface = firstNonEmpty({iface, s.Name});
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
