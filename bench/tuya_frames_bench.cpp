// Throughput of packing and unpacking Tuya frames with a 200-byte payload (55AA with HMAC,
// 6699 with AES-GCM), and the time of full status queries against the device simulator on
// loopback (connect, negotiate, query, decode).
#include <algorithm>
#include <future>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "tests/tools/tuya_sim/device_sim.h"
#include "tuya/frame.h"
#include "tuya/session.h"

using namespace kavro;
using namespace kavro::tuya;
using BenchClock = std::chrono::steady_clock;

namespace {

const std::string kKey = "0123456789abcdef";

template <class F>
void rate(const char* name, int n, F&& f) {
  auto start = BenchClock::now();
  for (int i = 0; i < n; i++) f(i);
  double secs = std::chrono::duration<double>(BenchClock::now() - start).count();
  std::printf("%-34s %10.0f frames/s  %7.2f us/frame\n", name, n / secs, secs * 1e6 / n);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  // "tuya recv" lines would dominate the query timings.
  logger::SetDefault(logger::Logger::Text(open("/dev/null", O_WRONLY | O_CLOEXEC), logger::Level::Error));

  localMessage m;
  m.seq = 1;
  m.cmd = kCmdDPQueryNew;
  m.payload = std::string(4, '\0') + std::string(196, 'p');  // return code + data: 200 bytes
  std::string f55 = pack55AAmessage(kKey, m);
  m.prefix = kPrefix6699;
  std::string f66 = pack6699Message(kKey, m).value();
  size_t sink = 0;

  std::printf("payload 200 bytes, %d iterations\n", n);
  m.prefix = kPrefix55AA;
  rate("pack 55AA/HMAC-SHA256", n, [&](int i) { m.seq = i; sink += pack55AAmessage(kKey, m).size(); });
  rate("unpack 55AA/HMAC-SHA256", n, [&](int) { sink += unpack55AAMessage(f55, kKey, "3.4")->payload.size(); });
  m.prefix = kPrefix6699;
  rate("pack 6699/AES-GCM", n, [&](int i) { m.seq = i; sink += pack6699Message(kKey, m)->size(); });
  rate("unpack 6699/AES-GCM", n, [&](int) { sink += unpack6699Message(f66, kKey)->payload.size(); });

  for (const char* version : {"3.3", "3.4", "3.5"}) {
    sim::DeviceSimulator dev;
    sim::DeviceOptions o;
    o.version = version;
    o.localKey = kKey;
    o.dps = {{"1", true}, {"2", 21}, {"3", "white"}};
    if (Error err = dev.Start(o)) {
      std::fprintf(stderr, "simulator: %s\n", err.text().c_str());
      return 1;
    }
    SessionHooks h;
    h.resolveDeviceIP = [](const Ctx&, const std::string&, std::function<void(std::string)> done) { done("127.0.0.1"); };
    h.port = dev.Port();
    std::vector<double> us;
    for (int i = 0; i < queries; i++) {
      auto start = BenchClock::now();
      // The session runs on the loop; the bench thread waits for its outcome.
      std::promise<Result<json::Json>> outcome;
      QueryStatus(Background(), "aa:bb:cc:dd:ee:ff", o.deviceID, kKey, version,
                  [&outcome](Result<json::Json> got) { outcome.set_value(std::move(got)); }, h);
      auto r = outcome.get_future().get();
      us.push_back(std::chrono::duration<double, std::micro>(BenchClock::now() - start).count());
      if (!r) {
        std::fprintf(stderr, "query failed: %s\n", r.error().text().c_str());
        return 1;
      }
    }
    std::sort(us.begin(), us.end());
    std::printf("status query %s on loopback (%d)   median %7.0f us  p95 %7.0f us  max %7.0f us\n", version,
                queries, us[us.size() / 2], us[us.size() * 95 / 100], us.back());
  }
  return sink == 0 ? 1 : 0;
}
