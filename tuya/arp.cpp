#include "tuya/arp.h"

#include <chrono>

#include "core/context.h"
#include "core/text.h"
#include "net/ip.h"
#include "systools/systools.h"

namespace kavro::tuya {

namespace {
// `ip neigh` answers at once; a hung tool must not hold a scan or a session forever.
constexpr auto kNeighTimeout = std::chrono::seconds(10);
}  // namespace

std::string NormalizeMAC(std::string_view mac) {
  std::string s(mac);
  for (char& c : s)
    if (c == '-') c = ':';
  s = text::ToLower(text::TrimSpace(s));
  if (s.size() == 12 && s.find(':') == std::string::npos) {
    std::string out;
    out.reserve(17);
    for (size_t i = 0; i < 12; i += 2) {
      if (i) out.push_back(':');
      out.append(s, i, 2);
    }
    return out;
  }
  return s;
}

namespace {
// Sessions dial the table's address and discovery matches it against IPv4 broadcasts, so only
// IPv4 entries count: with IPv6 on the LAN a device also has a link-local neighbour entry,
// which must not take the place of its IPv4 address.
ARPTable tableOf(const std::vector<systools::Neighbour>& entries) {
  ARPTable table;
  for (const auto& n : entries) {
    if (n.fields < 5 || n.mac.empty()) continue;
    auto addr = net::ParseAddress(n.ip);
    if (!addr || !addr->is_v4()) continue;
    table[NormalizeMAC(n.mac)] = n.ip;
  }
  return table;
}
}  // namespace

ARPTable ParseARPTable(std::string_view out) { return tableOf(systools::ParseIpNeigh(out)); }

void ReadARPTable(const Ctx& parent, ARPDone done) {
  auto [ctx, cancel] = WithTimeout(parent, kNeighTimeout);
  systools::RunAsync(ctx, {"ip", "neigh"}, [cancel = cancel, done = std::move(done)](Error err, std::string out) {
    cancel();
    if (err) return done({});
    done(tableOf(systools::ParseIpNeigh(out)));
  });
}

std::string MACForIP(const ARPTable& table, std::string_view ip) {
  if (ip.empty()) return "";
  for (const auto& [mac, addr] : table)
    if (addr == ip) return mac;
  return "";
}

}  // namespace kavro::tuya
