// libFuzzer target for what the agent reads from its tools: nmap's XML report as it streams in
// (in chunks whose size the first byte picks), nmap's port-check report, ping's summary, the
// JSON of `ip`, `ip neigh`, `uci show`, netifd's interface dump, opkg's architecture list, and
// the JSON reader itself.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/platform.h"
#include "scanner/scanner.h"
#include "systools/systools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t pos = 0;
  auto read = [&](char* buf, size_t n) -> long {
    size_t take = std::min({n, chunk, in.size() - pos});
    in.copy(buf, take, pos);
    pos += take;
    return static_cast<long>(take);
  };
  size_t hosts = 0;
  (void)kavro::scanner::ParseNmapXMLStream(read, [](const kavro::scanner::ProgressUpdate&) {},
                                           [&](const kavro::scanner::Device&) { ++hosts; }, 1 << 20);

  (void)kavro::scanner::ParsePortCheckXML(in);
  (void)kavro::systools::ParsePingSummary(in);
  (void)kavro::systools::ParseIpAddrJSON(in);
  (void)kavro::systools::ParseIpNeigh(in);
  (void)kavro::systools::ParseRoutesJSON(in);
  (void)kavro::systools::ParseUciShow(in);
  (void)kavro::systools::ParseInterfaceDump(in);
  (void)kavro::platform::ParsePackageArch(in);
  (void)kavro::platform::ParseOpenWrtRelease(in);
  if (auto j = kavro::json::Parse(in, 1 << 20); j.ok()) (void)kavro::json::Encode(*j);
  return 0;
}
