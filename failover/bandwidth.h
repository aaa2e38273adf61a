// The low-bandwidth mode: while the only WANs up are low-bandwidth links (cellular modems, or
// WANs the configuration names), chosen firewall rules are switched on and chosen services are
// stopped; when a normal WAN is back, the rules are switched off and the services restarted.
// The rules and services of all low-bandwidth WANs switch together.
#pragma once

#include <functional>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "failover/config.h"
#include "failover/interfaces.h"

namespace kavro::failover {

struct System;

// At least one WAN is up and every WAN up is a low-bandwidth link.
bool lowBandwidthOnly(const std::vector<WANInterface>& online);

// Sets "enabled" of every configured rule (each once, in configuration order) to active, commits
// the firewall package when any rule was set, then stops (active) or restarts every configured
// service, each command in the callback of the one before. The first failure ends it and is
// what done gets. sys must outlive the run.
void applyLowBandwidthMode(const Ctx& ctx, const std::vector<LowBandwidthConfig>& lowBandwidth, bool active,
                           const System& sys, std::function<void(Error)> done);

}  // namespace kavro::failover
