// Runs one scan-and-persist inside whatever network namespace it is started in and prints
// {"error": text} or {"devices": ...} on standard output. `ip neigh` answers from a fixture file
// (the namespace's own table is empty); every other tool call is real.
//   tuya_discovery_probe --window-ms=N [--interval-ms=N] [--arp-fixture=FILE]
#include <cstdio>
#include <string>

#include "core/fs.h"
#include "core/text.h"
#include "systools/systools.h"
#include "tuya/scan.h"

int main(int argc, char** argv) {
  using namespace kavro;
  tuya::DiscoveryRunOptions opts;
  std::string arpFixture;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](std::string_view flag) -> std::optional<int64_t> {
      if (a.rfind(std::string(flag) + "=", 0) != 0) return std::nullopt;
      return text::ParseInt(a.substr(flag.size() + 1));
    };
    if (auto v = num("--window-ms")) opts.window = std::chrono::milliseconds(*v);
    else if (auto v = num("--interval-ms")) opts.request_interval = std::chrono::milliseconds(*v);
    else if (a.rfind("--arp-fixture=", 0) == 0) arpFixture = a.substr(14);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!arpFixture.empty()) {
    auto real = systools::Runner();
    systools::Runner() = [real, arpFixture](const Ctx& ctx, const std::vector<std::string>& argv, bool combined,
                                            std::string* out) {
      if (argv == std::vector<std::string>{"ip", "neigh"}) {
        auto data = fs::ReadFile(arpFixture);
        if (!data) return data.error();
        *out = *data;
        return Error();
      }
      return real(ctx, argv, combined, out);
    };
  }
  tuya::InitTuyaDataPaths();
  auto got = tuya::ScanAndPersistDevicesWith(opts);
  json::Json out = json::Json::object();
  if (!got) {
    out["error"] = got.error().text();
  } else {
    out["updated_at"] = got->updated_at;
    out["ttl_sec"] = got->ttl_sec;
    out["devices"] = got->devices;
  }
  std::printf("%s\n", json::Encode(out).c_str());
  return 0;
}
