#include "cmd/mac.h"

#include <future>
#include <memory>
#include <optional>
#include <ostream>

#include "core/json.h"
#include "systools/systools.h"

namespace kavro::cmd {

namespace {

using FoundFn = std::function<void(std::optional<std::string> mac)>;

// `ip neigh show ADDRESS`: the entry's MAC, or nullopt when the tool fails or has none.
void neighbourMAC(const Ctx& ctx, const std::string& ip, FoundFn done) {
  systools::RunAsync(ctx, {"ip", "neigh", "show", ip}, [done = std::move(done)](Error err, std::string out) {
    if (err) return done(std::nullopt);
    done(systools::FindLladdr(out));
  });
}

// One ping first (unless no_ping), then the look-up; done runs once, on the loop or inside
// this call.
void lookUp(const Ctx& ctx, const std::string& ip, const MacOptions& opts, FoundFn done) {
  if (opts.no_ping) return neighbourMAC(ctx, ip, std::move(done));
  systools::PingArgs args;
  args.count = 1;
  args.wait_seconds = opts.ping_timeout;
  args.address = ip;
  // Only refreshes the neighbour table; whether the host answers does not matter.
  systools::RunAsync(
      ctx, systools::PingArgv(args),
      [ctx, ip, done = std::move(done)](Error, std::string) mutable { neighbourMAC(ctx, ip, std::move(done)); },
      true);
}

}  // namespace

int RunMac(const std::string& ip, const MacOptions& opts, std::ostream& out, std::ostream& err) {
  // The tools run from the loop; this command's thread only waits for the outcome.
  auto found = std::make_shared<std::promise<std::optional<std::string>>>();
  auto outcome = found->get_future();
  lookUp(Background(), ip, opts, [found](std::optional<std::string> mac) { found->set_value(std::move(mac)); });
  std::optional<std::string> mac = outcome.get();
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
