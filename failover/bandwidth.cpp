#include "failover/bandwidth.h"

#include "failover/system.h"

namespace kavro::failover {

bool lowBandwidthOnly(const std::vector<WANInterface>& online) {
  if (online.empty()) return false;
  for (const auto& w : online)
    if (!w.LowBandwidth) return false;
  return true;
}

Error applyLowBandwidthMode(const Ctx& ctx, const std::vector<LowBandwidthConfig>& lowBandwidth, bool active,
                            const System& sys) {
  std::vector<std::string> rules, services;
  for (const auto& lb : lowBandwidth) {
    rules.insert(rules.end(), lb.FirewallRules.begin(), lb.FirewallRules.end());
    services.insert(services.end(), lb.StopServices.begin(), lb.StopServices.end());
  }
  rules = dedupeStrings(rules);
  services = dedupeStrings(services);
  for (const auto& rule : rules)
    if (Error e = sys.uciSetEnabled(ctx, rule, active)) return e;
  if (!rules.empty())
    if (Error e = sys.uciCommit(ctx, "firewall")) return e;
  for (const auto& service : services)
    if (Error e = sys.serviceControl(ctx, service, active ? "stop" : "restart")) return e;
  return {};
}

}  // namespace kavro::failover
