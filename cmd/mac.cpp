#include "cmd/mac.h"

#include <ostream>

#include "core/json.h"
#include "systools/systools.h"

namespace kavro::cmd {

int RunMac(const std::string& ip, const MacOptions& opts, std::ostream& out, std::ostream& err) {
  Ctx ctx = Background();
  if (!opts.no_ping) {
    // Only refreshes the neighbour table; whether the host answers does not matter.
    systools::PingArgs args;
    args.count = 1;
    args.wait_seconds = opts.ping_timeout;
    args.address = ip;
    std::string ignored;
    (void)systools::Ping(ctx, args, &ignored);
  }
  std::optional<std::string> mac = systools::IpNeighLookup(ctx, ip);
  if (opts.json) {
    json::OrderedJson obj = json::OrderedJson::object();
    obj["ip"] = ip;
    obj["mac"] = mac ? json::OrderedJson(*mac) : json::OrderedJson(nullptr);
    out << json::Encode(obj) << "\n";
    out.flush();
    return mac ? 0 : 1;
  }
  if (mac) {
    out << ip << " -> " << *mac << "\n";
    out.flush();
    return 0;
  }
  err << ip << " -> (not found)\n";
  err.flush();
  return 1;
}

}  // namespace kavro::cmd
