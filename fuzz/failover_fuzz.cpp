// libFuzzer target for what the failover engine reads from outside: `uci show` output (the
// shared reader and the configuration), `ip -j route show default`, `ip -j addr show` (the
// shared readers), netifd's interface dump, the state file (which must read back what it writes), and discovery over all
// of them at once (the input cut at NUL bytes into the four outputs). The first byte picks how
// the rest is used; JSON inputs are also tried inside a well-formed skeleton so that the run gets
// past the outer shape quickly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "failover/config.h"
#include "failover/interfaces.h"
#include "failover/state.h"
#include "failover/system.h"
#include "systools/systools.h"

using namespace kavro;
using namespace kavro::failover;

namespace {

void stateRoundTrip(std::string_view in) {
  auto st = decodeState(in);
  if (!st) return;
  auto again = decodeState(encodeState(*st));
  // What the engine writes it must read back unchanged.
  if (!again || !(*again == *st)) std::abort();
}

void discover(std::string_view in) {
  auto parts = text::Split(in, '\0');
  parts.resize(4);
  System sys;
  // Every tool answers inside the call, so discovery is over when it returns.
  sys.uciShow = [&](const Ctx&, const std::string&, OutputFn done) { done(parts[0]); };
  sys.ipJSON = [&](const Ctx&, const std::vector<std::string>&, OutputFn done) { done(parts[1]); };
  sys.ipAddrJSONOutput = [&](const Ctx&, const std::vector<std::string>&, OutputFn done) { done(parts[2]); };
  sys.ubusDump = [&](const Ctx&, OutputFn done) { done(parts[3]); };
  Config cfg = ParseConfig(parts[0]);
  std::map<std::string, RemovedRoute> removed = {{"wan", {"192.0.2.1", "eth1", 10}}};
  DiscoverWANInterfaces(Background(), cfg, sys, removed, [](Result<std::vector<WANInterface>>) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 6;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0:
      (void)systools::ParseUciShow(in);
      (void)ParseConfig(in);
      break;
    case 1:
      (void)systools::ParseRoutesJSON(in);
      (void)systools::ParseRoutesJSON("[{\"dst\":\"default\",\"gateway\":" + std::string(in) + "}]");
      break;
    case 2:
      (void)systools::ParseIpAddrJSON(in);
      (void)systools::ParseIpAddrJSON("[{\"ifname\":\"eth1\",\"addr_info\":[" + std::string(in) + "]}]");
      break;
    case 3:
      (void)parseL3Devices(in);
      (void)parseL3Devices("{\"interface\":[" + std::string(in) + "]}");
      break;
    case 4:
      stateRoundTrip(in);
      stateRoundTrip("{\"last_reboot_ts\":1,\"conn_restored\":true,\"interfaces\":{" + std::string(in) + "}}");
      break;
    default:
      discover(in);
      break;
  }
  return 0;
}
