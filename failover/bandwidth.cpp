#include "failover/bandwidth.h"

#include <memory>

#include "failover/system.h"

namespace kavro::failover {

bool lowBandwidthOnly(const std::vector<WANInterface>& online) {
  if (online.empty()) return false;
  for (const auto& w : online)
    if (!w.LowBandwidth) return false;
  return true;
}

namespace {

// The commands of one switch, run in order.
struct ModeRun {
  Ctx ctx;
  const System* sys;
  bool active;
  std::vector<std::string> rules, services;
  std::function<void(Error)> done;
};

// Step i of the commands: the rules, the commit (when any rule), then the services.
void modeStep(std::shared_ptr<ModeRun> run, size_t i) {
  const size_t rules = run->rules.size();
  const size_t commit = rules ? 1 : 0;
  if (i >= rules + commit + run->services.size()) return run->done({});
  auto next = [run, i](Error e) {
    if (e) return run->done(e);
    modeStep(run, i + 1);
  };
  if (i < rules) return run->sys->uciSetEnabled(run->ctx, run->rules[i], run->active, next);
  if (i < rules + commit) return run->sys->uciCommit(run->ctx, "firewall", next);
  run->sys->serviceControl(run->ctx, run->services[i - rules - commit], run->active ? "stop" : "restart", next);
}

}  // namespace

void applyLowBandwidthMode(const Ctx& ctx, const std::vector<LowBandwidthConfig>& lowBandwidth, bool active,
                           const System& sys, std::function<void(Error)> done) {
  auto run = std::make_shared<ModeRun>(ModeRun{ctx, &sys, active, {}, {}, std::move(done)});
  for (const auto& lb : lowBandwidth) {
    run->rules.insert(run->rules.end(), lb.FirewallRules.begin(), lb.FirewallRules.end());
    run->services.insert(run->services.end(), lb.StopServices.begin(), lb.StopServices.end());
  }
  run->rules = dedupeStrings(run->rules);
  run->services = dedupeStrings(run->services);
  modeStep(std::move(run), 0);
}

}  // namespace kavro::failover
