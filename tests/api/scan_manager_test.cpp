// The scan job manager: the events it publishes, its outcomes, merges and automatic pings.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "api/scan_manager.h"
#include "core/timefmt.h"
#include "tests/api/scan_test_helpers.h"
#include "tests/scanner/scan_testutil.h"

namespace kavro::api {
namespace {

using scanner::Device;
using scanner::PingResult;
using scantest::Eventually;
using scantest::ScanSender;

constexpr const char* kToken = "agent-0123456789abcdef0123456789abcdef";

std::vector<std::string> keys(const json::OrderedJson& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Deltas whose one device carries a reachability (ping results, or a host reported with one).
std::vector<json::OrderedJson> pingDeltas(const std::vector<json::OrderedJson>& sent) {
  std::vector<json::OrderedJson> out;
  for (const auto& p : sent)
    if (p.contains("devices") && p["devices"].size() == 1 && p["devices"][0].contains("is_reachable")) out.push_back(p);
  return out;
}

class ScanManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScanManager> make() { return ScanManager::New(sender, kToken, deps); }
  // A scan that reports devices, then waits for the job context to end.
  void blockingScan(std::vector<Device> devices = {}) {
    deps.scan_subnet = [devices](const Ctx& ctx, const std::string&, const std::string&, const scanner::ProgressFn&,
                                 const scanner::DeviceFn& device) -> Result<std::vector<Device>> {
      for (const auto& d : devices) device(d);
      ctx->Wait();
      return ctx->Err();
    };
  }

  std::shared_ptr<ScanSender> sender = std::make_shared<ScanSender>();
  ScanManager::Deps deps;
};

TEST_F(ScanManagerTest, EventSequenceOfOneScan) {
  std::atomic<bool> reported{false};
  deps.ping = [&](const Ctx& ctx, const std::string& ip, int count, int timeout,
                  const std::string& iface) -> Result<PingResult> {
    EXPECT_EQ(count, 1);
    EXPECT_EQ(timeout, 1);
    EXPECT_EQ(iface, "br-lan");
    EXPECT_TRUE(ctx->Remaining() && *ctx->Remaining() <= std::chrono::milliseconds(1500));
    Eventually([&] { return reported.load(); });
    if (ip == "10.0.0.2") return PingResult{true, 1.5};
    return PingResult{false, std::nullopt};
  };
  Device a{"10.0.0.2", "AA:BB:CC:00:00:02", "", "", {}, {}, {}};
  Device b{"10.0.0.3", "", "", "", {}, {}, {}};
  deps.scan_subnet = [&](const Ctx&, const std::string& subnet, const std::string& iface,
                         const scanner::ProgressFn& progress, const scanner::DeviceFn& device) -> Result<std::vector<Device>> {
    EXPECT_EQ(subnet, "10.0.0.0/24");
    EXPECT_EQ(iface, "br-lan");
    progress({42.5, "Ping Scan: About 42.50% done (3 remaining)"});
    device(a);
    device(b);
    Device named = a;
    named.Hostname = "nas.lan";
    device(named);
    reported = true;
    sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() == 2; });
    Device vendor = a;
    vendor.Vendor = "Acme";
    return std::vector<Device>{vendor};
  };
  auto m = make();
  auto [snap, err] = m->Start("10.0.0.0/24", "br-lan", std::chrono::seconds(0));
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(sender->WaitFinal());
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 8u) << json::Encode(json::OrderedJson(sent));

  // The first snapshot, in record order.
  EXPECT_EQ(keys(sent[0]), (std::vector<std::string>{"type", "token", "scan_id", "state", "subnet", "interface",
                                                     "progress_pct", "message", "devices_found", "started_at",
                                                     "updated_at", "ttl_seconds", "expires_at", "socket_connected"}));
  EXPECT_EQ(sent[0]["type"], "kavro_agent.network_scan_progress");
  EXPECT_EQ(sent[0]["token"], kToken);
  EXPECT_EQ(sent[0]["state"], "running");
  EXPECT_EQ(sent[0]["message"], "Starting network scan");
  EXPECT_EQ(sent[0]["ttl_seconds"], 900);
  EXPECT_EQ(sent[0]["socket_connected"], true);
  EXPECT_EQ(sent[0]["scan_id"], snap.ScanID);

  EXPECT_EQ(sent[1]["progress_pct"], 42.5);
  EXPECT_EQ(sent[1]["message"], "Ping Scan: About 42.50% done (3 remaining)");
  EXPECT_FALSE(sent[1].contains("devices"));

  // One delta per discovery, each carrying one device and the full count.
  EXPECT_EQ(json::Encode(sent[2]["devices"]), R"([{"ip":"10.0.0.2","mac":"AA:BB:CC:00:00:02"}])");
  EXPECT_EQ(sent[2]["devices_found"], 1);
  EXPECT_EQ(json::Encode(sent[3]["devices"]), R"([{"ip":"10.0.0.3","mac":""}])");
  EXPECT_EQ(sent[3]["devices_found"], 2);
  EXPECT_EQ(json::Encode(sent[4]["devices"]), R"([{"ip":"10.0.0.2","mac":"AA:BB:CC:00:00:02","hostname":"nas.lan"}])");
  EXPECT_EQ(sent[4]["devices_found"], 2);

  // The two ping deltas, in either order.
  std::set<std::string> pings = {json::Encode(sent[5]["devices"]), json::Encode(sent[6]["devices"])};
  EXPECT_EQ(pings, (std::set<std::string>{
                       R"([{"ip":"10.0.0.2","mac":"AA:BB:CC:00:00:02","hostname":"nas.lan","is_reachable":true,"ping_avg_ms":1.5}])",
                       R"([{"ip":"10.0.0.3","mac":"","is_reachable":false}])"}));

  const auto& last = sent[7];
  EXPECT_EQ(last["state"], "completed");
  EXPECT_EQ(last["progress_pct"], 100.0);
  EXPECT_EQ(last["message"], "Scan completed with 2 devices");
  EXPECT_EQ(last["devices_found"], 2);
  EXPECT_EQ(json::Encode(last["devices"]),
            R"([{"ip":"10.0.0.2","mac":"AA:BB:CC:00:00:02","hostname":"nas.lan","vendor":"Acme","is_reachable":true,)"
            R"("ping_avg_ms":1.5},{"ip":"10.0.0.3","mac":"","is_reachable":false}])");
  EXPECT_TRUE(last.contains("completed_at"));
  EXPECT_FALSE(last.contains("error_code"));
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(json::Encode(m->Status().ToJSON()), json::Encode(last));  // readable until the next start
}

TEST_F(ScanManagerTest, StartDefaultsAndIdleStatus) {
  blockingScan();
  auto m = make();
  EXPECT_EQ(json::Encode(m->Status().ToJSON()),
            std::string(R"({"type":"kavro_agent.network_scan_progress","token":")") + kToken +
                R"(","scan_id":"","state":"idle","subnet":"","progress_pct":0,"devices_found":0,"ttl_seconds":0,)"
                R"("socket_connected":true})");
  int64_t before = UnixNanos();
  auto [snap, err] = m->Start("10.0.0.0/24", "", Duration::zero());
  ASSERT_FALSE(err);
  EXPECT_TRUE(m->Running());
  EXPECT_EQ(snap.TTLSeconds, 900);
  auto id = text::ParseInt(snap.ScanID.substr(5));
  EXPECT_EQ(snap.ScanID.substr(0, 5), "scan-");
  ASSERT_TRUE(id);
  EXPECT_GE(*id, before);
  auto started = ParseRFC3339(snap.StartedAt), expires = ParseRFC3339(snap.ExpiresAt);
  ASSERT_TRUE(started && expires);
  EXPECT_EQ(*expires - *started, std::chrono::minutes(15));
  EXPECT_TRUE(snap.Interface.empty());
  EXPECT_FALSE(snap.ToJSON().contains("interface"));

  // A second start while running is refused with the running job's record.
  auto [again, err2] = m->Start("10.1.0.0/24", "", Duration::zero());
  EXPECT_TRUE(err2 == ScanManager::ErrScanRunning());
  EXPECT_EQ(err2.text(), "scan already running");
  EXPECT_EQ(again.ScanID, snap.ScanID);
  EXPECT_EQ(again.Subnet, "10.0.0.0/24");
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
}

TEST_F(ScanManagerTest, RefusedWithoutLink) {
  blockingScan();
  sender->connected = false;
  auto m = make();
  auto [snap, err] = m->Start("10.0.0.0/24", "", Duration::zero());
  EXPECT_TRUE(err == ScanManager::ErrSocketUnavailable());
  EXPECT_EQ(err.text(), "socket connection unavailable");
  EXPECT_EQ(m->Status().State, "idle");
  EXPECT_FALSE(m->Status().SocketConnected);
  EXPECT_TRUE(sender->Sent().empty());

  // No socket client at all: never connected.
  auto none = ScanManager::New(nullptr, kToken, deps);
  EXPECT_TRUE(none->Start("10.0.0.0/24", "", Duration::zero()).second == ScanManager::ErrSocketUnavailable());
  EXPECT_FALSE(none->Status().SocketConnected);
}

TEST_F(ScanManagerTest, CancelAndTTL) {
  std::atomic<int> pinged{0};
  deps.ping = [&](const Ctx&, const std::string&, int, int, const std::string&) -> Result<PingResult> {
    ++pinged;
    return PingResult{true, 0.2};
  };
  blockingScan({{"10.0.0.2", "", "", "", {}, {}, {}}});
  auto m = make();
  EXPECT_TRUE(m->Cancel().second == ScanManager::ErrNoActiveScan());
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(sender->WaitCount(2));
  auto [snap, err] = m->Cancel();
  ASSERT_FALSE(err);
  EXPECT_EQ(snap.State, "running");
  EXPECT_EQ(snap.Message, "Scan cancellation requested");
  ASSERT_TRUE(sender->WaitFinal());
  auto s = m->Status();
  EXPECT_EQ(s.State, "cancelled");
  EXPECT_EQ(s.Message, "Scan cancelled");
  EXPECT_EQ(s.ErrorCode, "cancelled");
  EXPECT_EQ(s.Error, "scan cancelled");
  EXPECT_EQ(s.DevicesFound, 1);
  EXPECT_TRUE(m->Cancel().second == ScanManager::ErrNoActiveScan());

  // The next start replaces the whole record; its lifetime ends it.
  sender->Clear();
  auto [next, next_err] = m->Start("10.0.0.0/24", "", std::chrono::milliseconds(300));
  ASSERT_FALSE(next_err);
  ASSERT_TRUE(sender->WaitFinal(next.ScanID));
  s = m->Status();
  EXPECT_EQ(s.State, "cancelled");
  EXPECT_EQ(s.Message, "Scan TTL expired");
  EXPECT_EQ(s.ErrorCode, "ttl_expired");
  EXPECT_EQ(s.Error, "scan ttl expired");
  EXPECT_EQ(s.TTLSeconds, 0);  // whole seconds, fraction dropped
}

TEST_F(ScanManagerTest, FailureOutcomes) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::New("failed to run nmap: exit status 1"), "failed to run nmap: exit status 1"},
      {ErrCanceled(), "context canceled"},  // cancellation nobody asked for
      {Error::Wrap("failed to start nmap pty", Error::New("exec: \"nmap\": executable file not found in $PATH")),
       "failed to start nmap pty: exec: \"nmap\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    scantest::LogCapture log;
    sender->Clear();
    deps.scan_subnet = [&](const Ctx&, const std::string&, const std::string&, const scanner::ProgressFn&,
                           const scanner::DeviceFn&) -> Result<std::vector<Device>> { return c.err; };
    auto m = make();
    ASSERT_FALSE(m->Start("10.9.0.0/24", "", Duration::zero()).second);
    ASSERT_TRUE(sender->WaitFinal());
    auto s = m->Status();
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.Message, "Network scan failed");
    EXPECT_EQ(s.ErrorCode, "scan_failed");
    EXPECT_EQ(s.Error, c.want);
    EXPECT_EQ(s.ProgressPct, 0);
    EXPECT_NE(log.Text().find("level=ERROR msg=\"Network scan failed\" error="), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("subnet=10.9.0.0/24"), std::string::npos);
  }
}

TEST(DeviceIndex, FindAndMerge) {
  std::vector<Device> list = {{"10.0.0.1", "", "", "", {}, {}, {}},
                              {"10.0.0.2", "AA:BB:CC:DD:EE:02", "", "", {}, {}, {}},
                              {"", "AA:BB:CC:DD:EE:03", "", "", {}, {}, {}}};
  struct FindCase {
    Device d;
    int want;
  } finds[] = {
      {{"10.0.0.1", "", "", "", {}, {}, {}}, 0},
      {{"10.0.0.9", "aa:bb:cc:dd:ee:02", "", "", {}, {}, {}}, 1},  // MAC, any case
      {{"10.0.0.2", "AA:BB:CC:DD:EE:03", "", "", {}, {}, {}}, 1},  // an earlier IP match wins
      {{"", "", "", "", {}, {}, {}}, -1},                          // empty never matches empty
      {{"10.0.0.7", "", "", "", {}, {}, {}}, -1},
  };
  for (const auto& f : finds) EXPECT_EQ(FindDevice(list, f.d), f.want) << f.d.IP << " " << f.d.MAC;

  struct MergeCase {
    std::string name;
    Device stored, report, want;
    bool changed;
  } merges[] = {
      {"fills empty fields only", {"10.0.0.1", "", "old", "", {}, {}, {}}, {"10.0.0.9", "AA", "new", "V", {22}, {}, {}},
       {"10.0.0.1", "AA", "old", "V", {22}, {}, {}}, true},
      {"keeps ports", {"", "", "", "", {80}, {}, {}}, {"", "", "", "", {22}, {}, {}}, {"", "", "", "", {80}, {}, {}}, false},
      {"reachability replaced", {"a", "", "", "", {}, true, 1.0}, {"", "", "", "", {}, false, 2.0},
       {"a", "", "", "", {}, false, 2.0}, true},
      {"unknown leaves it", {"a", "", "", "", {}, true, 1.0}, {"a", "", "", "", {}, {}, {}}, {"a", "", "", "", {}, true, 1.0},
       false},
      {"same values", {"a", "M", "h", "v", {1}, false, 1.0}, {"a", "M", "h", "v", {1}, false, 1.0},
       {"a", "M", "h", "v", {1}, false, 1.0}, false},
  };
  for (auto m : merges) {
    EXPECT_EQ(MergeDevice(m.stored, m.report), m.changed) << m.name;
    EXPECT_EQ(m.stored, m.want) << m.name;
  }
  auto merged = MergeDeviceLists(list, {{"10.0.0.5", "aa:bb:cc:dd:ee:03", "h", "", {}, {}, {}},
                                        {"10.0.0.6", "", "", "", {}, {}, {}}});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[2].IP, "10.0.0.5");
  EXPECT_EQ(merged[2].Hostname, "h");
  EXPECT_EQ(merged[3].IP, "10.0.0.6");
}

TEST_F(ScanManagerTest, DiscoveryMergesAndPingsOnlyFreshHosts) {
  std::atomic<int> pinged{0};
  deps.ping = [&](const Ctx&, const std::string& ip, int, int, const std::string&) -> Result<PingResult> {
    ++pinged;
    EXPECT_EQ(ip, "10.0.0.2");
    sender->WaitCount(4);  // after every discovery delta, so the order below is fixed
    return Error::New("failed to run ping: exec: \"ping\": executable file not found in $PATH");
  };
  blockingScan({{"10.0.0.2", "aa:bb:cc:dd:ee:01", "", "", {}, {}, {}},
                {"10.0.0.9", "AA:BB:CC:DD:EE:01", "router.lan", "", {}, {}, {}},  // same MAC, other IP
                {"10.0.0.4", "", "", "", {}, true, 0.3},                          // already known reachable
                {"", "AA:BB:CC:DD:EE:05", "", "", {}, {}, {}}});                  // no IP: stored, never sent
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  // A ping that cannot run marks the device unreachable.
  ASSERT_TRUE(sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() >= 2; }));
  ASSERT_TRUE(Eventually([&] { return m->Status().Devices.size() == 3; }));
  auto s = m->Status();
  EXPECT_EQ(s.DevicesFound, 3);
  EXPECT_EQ(s.Devices[0].IP, "10.0.0.2");
  EXPECT_EQ(s.Devices[0].MAC, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(s.Devices[0].Hostname, "router.lan");
  EXPECT_EQ(s.Devices[0].IsReachable, false);
  EXPECT_FALSE(s.Devices[0].PingAvgMS);
  EXPECT_EQ(pinged.load(), 1);
  auto sent = sender->Sent();
  // start, three deltas (the MAC-only host has none), one ping delta
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2]["devices"][0]["ip"], "10.0.0.2");
  EXPECT_EQ(sent[2]["devices"][0]["hostname"], "router.lan");
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
}

TEST_F(ScanManagerTest, NinthPingWaitsForASlot) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, running = 0, peak = 0, permits = 0;
  deps.ping = [&](const Ctx&, const std::string&, int, int, const std::string&) -> Result<PingResult> {
    std::unique_lock l(mu);
    ++started;
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(l, [&] { return permits > 0; });
    --permits;
    --running;
    return PingResult{true, 1.0};
  };
  std::vector<Device> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"10.0.0." + std::to_string(10 + i), "", "", "", {}, {}, {}});
  blockingScan(nine);
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  auto count = [&] {
    std::lock_guard l(mu);
    return started;
  };
  ASSERT_TRUE(Eventually([&] { return count() == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count(), 8) << "a ninth ping ran while eight held every slot";
  {
    std::lock_guard l(mu);
    permits = 1;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return count() == 9; }));
  {
    std::lock_guard l(mu);
    permits = 100;
    EXPECT_EQ(peak, 8);
  }
  cv.notify_all();
  ASSERT_TRUE(sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() == 9; }));
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
}

TEST(PingSlots, WaitEndsWithTheContext) {
  PingSlots slots(1);
  ASSERT_TRUE(slots.Acquire(Background()));
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> result{-1};
  std::thread t([&, c = ctx] { result = slots.Acquire(c) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  cancel();
  t.join();
  EXPECT_EQ(result.load(), 0);
  slots.Release();
  EXPECT_TRUE(slots.Acquire(Background()));
}

TEST_F(ScanManagerTest, PingAfterItsJobEndedIsDropped) {
  // A ping failing because its job was cancelled is not an unreachable host.
  deps.ping = [&](const Ctx& ctx, const std::string&, int, int, const std::string&) -> Result<PingResult> {
    ctx->Wait();
    return Error::New("failed to run ping: fork/exec /bin/ping: resource temporarily unavailable");
  };
  blockingScan({{"10.0.0.2", "", "", "", {}, {}, {}}});
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(sender->WaitCount(2));
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(pingDeltas(sender->Sent()).empty());
  EXPECT_FALSE(m->Status().Devices[0].IsReachable.has_value());
}

TEST_F(ScanManagerTest, LatePingOfAnEarlierJobLeavesTheNextJobAlone) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  std::atomic<int> calls{0};
  deps.ping = [&](const Ctx&, const std::string&, int, int, const std::string&) -> Result<PingResult> {
    if (++calls == 1) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release_first; });
      return PingResult{true, 9.9};
    }
    return PingResult{false, std::nullopt};
  };
  deps.scan_subnet = [](const Ctx&, const std::string&, const std::string&, const scanner::ProgressFn&,
                        const scanner::DeviceFn& device) -> Result<std::vector<Device>> {
    device({"10.0.0.2", "", "", "", {}, {}, {}});
    return std::vector<Device>{};
  };
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(Eventually([&] { return !m->Running() && calls == 1; }));
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(Eventually([&] { return m->Status().Devices.size() == 1 && m->Status().Devices[0].IsReachable.has_value(); }));
  {
    std::lock_guard l(mu);
    release_first = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto s = m->Status();
  EXPECT_EQ(s.Devices[0].IsReachable, false);
  EXPECT_FALSE(s.Devices[0].PingAvgMS.has_value());
}

TEST_F(ScanManagerTest, PublishFailureIsLoggedAndTheJobGoesOn) {
  scantest::LogCapture log;
  sender->fail = true;
  deps.scan_subnet = [](const Ctx&, const std::string&, const std::string&, const scanner::ProgressFn&,
                        const scanner::DeviceFn&) -> Result<std::vector<Device>> { return std::vector<Device>{}; };
  auto m = make();
  auto [snap, err] = m->Start("10.0.0.0/24", "", Duration::zero());
  ASSERT_FALSE(err);
  ASSERT_TRUE(sender->WaitFinal());
  EXPECT_EQ(m->Status().State, "completed");
  EXPECT_EQ(m->Status().Message, "Scan completed with 0 devices");
  EXPECT_EQ(sender->Sent().size(), 2u);  // not retried
  EXPECT_NE(log.Text().find("msg=\"Failed to publish scan progress to Socket\" error=\"socket not connected\" scan_id=" +
                            snap.ScanID),
            std::string::npos)
      << log.Text();
}

// The agent's own wiring: the real scanner over a stand-in nmap, real pings on loopback.
TEST(ScanManagerReal, StandInNmapAndRealPing) {
  scantest::TempDir dir;
  scantest::PathGuard path(dir.path());
  dir.Script("nmap",
             "cat <<'EOF'\n<?xml version=\"1.0\"?>\n<nmaprun>\n"
             "<taskprogress task=\"Ping Scan\" percent=\"50.00\" remaining=\"1\"/>\n"
             "<host><status state=\"up\"/><address addr=\"127.0.0.1\" addrtype=\"ipv4\"/></host>\n"
             "<host><status state=\"up\"/><address addr=\"127.0.0.2\" addrtype=\"ipv4\"/></host>\n"
             "</nmaprun>\nEOF\n");
  auto sender = std::make_shared<ScanSender>();
  auto m = ScanManager::New(sender, kToken);
  ASSERT_FALSE(m->Start("127.0.0.0/30", "auto", Duration::zero()).second);
  ASSERT_TRUE(sender->WaitFinal());
  ASSERT_TRUE(sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() == 2; }));
  auto sent = sender->Sent();
  EXPECT_EQ(sent[1]["message"], "Ping Scan: About 50.00% done (1 remaining)");
  for (const auto& p : pingDeltas(sent)) EXPECT_EQ(p["devices"][0]["is_reachable"], true) << json::Encode(p);
  auto s = m->Status();
  EXPECT_EQ(s.State, "completed");
  EXPECT_EQ(s.DevicesFound, 2);
}

}  // namespace
}  // namespace kavro::api
