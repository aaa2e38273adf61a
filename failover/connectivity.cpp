#include "failover/connectivity.h"

#include <algorithm>
#include <memory>

#include "core/text.h"
#include "failover/config.h"
#include "failover/system.h"

namespace kavro::failover {

void FlushConntrack(const Ctx& ctx, const System& sys, std::function<void(Error)> done) {
  sys.runConntrack(ctx, {"-F"}, std::move(done));
}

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

Result<bool> writeDNSFile(const std::vector<WANInterface>& wans, const System& sys) {
  auto servers = collectDNSServers(wans);
  if (servers.empty()) return false;
  if (Error e = sys.writeFile(kDNSFile, dnsFileText(servers), 0644)) return e;
  return true;
}

namespace {

// Signals pids[next...] one after the other.
void hangUp(const Ctx& ctx, const System& sys, std::shared_ptr<const std::vector<std::string>> pids, size_t next,
            std::function<void(Error)> done) {
  if (next >= pids->size()) return done({});
  sys.runKill(ctx, {"-HUP", (*pids)[next]}, [ctx, &sys, pids, next, done](Error e) {
    if (e) return done(e);
    hangUp(ctx, sys, pids, next + 1, done);
  });
}

}  // namespace

void reloadDNS(const Ctx& ctx, const System& sys, std::function<void(Error)> done) {
  sys.pidOf(ctx, "dnsmasq", [ctx, &sys, done = std::move(done)](Result<std::string> pids) {
    if (!pids) return done({});
    auto fields = text::Fields(*pids);
    hangUp(ctx, sys, std::make_shared<const std::vector<std::string>>(fields.begin(), fields.end()), 0, done);
  });
}

}  // namespace kavro::failover
