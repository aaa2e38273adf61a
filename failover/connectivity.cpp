#include "failover/connectivity.h"

#include <algorithm>

#include "core/text.h"
#include "failover/config.h"
#include "failover/system.h"

namespace kavro::failover {

Error FlushConntrack(const Ctx& ctx, const System& sys) { return sys.runConntrack(ctx, {"-F"}); }

const char* boolToState(bool connected) { return connected ? "connected" : "disconnected"; }

std::vector<std::string> collectDNSServers(std::vector<WANInterface> wans) {
  std::stable_sort(wans.begin(), wans.end(), [](const WANInterface& a, const WANInterface& b) {
    if (a.Metric != b.Metric) return a.Metric < b.Metric;
    return a.Name < b.Name;
  });
  std::vector<std::string> all;
  for (const auto& w : wans) all.insert(all.end(), w.DNSServers.begin(), w.DNSServers.end());
  return dedupeStrings(all);
}

std::string dnsFileText(const std::vector<std::string>& servers) {
  std::string out = kDNSHeader;
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  return out;
}

Error UpdateDNS(const Ctx& ctx, const std::vector<WANInterface>& wans, const System& sys) {
  auto servers = collectDNSServers(wans);
  if (servers.empty()) return {};
  if (Error e = sys.writeFile(kDNSFile, dnsFileText(servers), 0644)) return e;
  auto pids = sys.pidOf(ctx, "dnsmasq");
  if (!pids) return {};
  for (const auto& pid : text::Fields(*pids)) {
    if (Error e = sys.runKill(ctx, {"-HUP", pid})) return e;
  }
  return {};
}

}  // namespace kavro::failover
