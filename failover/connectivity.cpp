#include "failover/connectivity.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "failover/system.h"

namespace kavro::failover {

Error FlushConntrack(const Ctx& ctx, const System& sys) { return sys.runConntrack(ctx, {"-F"}); }

const char* boolToState(bool connected) { return connected ? "connected" : "disconnected"; }

std::vector<std::string> collectDNSServers(std::vector<WANInterface> wans) {
  std::stable_sort(wans.begin(), wans.end(), [](const WANInterface& a, const WANInterface& b) {
    if (a.Metric != b.Metric) return a.Metric < b.Metric;
    return a.Name < b.Name;
  });
  std::vector<std::string> servers;
  std::set<std::string> seen;
  for (const auto& w : wans) {
    for (const auto& d : w.DNSServers) {
      std::string s(text::TrimSpace(d));
      if (s.empty() || !seen.insert(s).second) continue;
      servers.push_back(std::move(s));
    }
  }
  return servers;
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
