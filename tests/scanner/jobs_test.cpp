// The scan job manager: the events it publishes, its outcomes, merges, lifetimes on a manual
// clock, and the automatic pings with their eight workers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/loop.h"
#include "core/timefmt.h"
#include "scanner/jobs.h"
#include "tests/scanner/job_fakes.h"
#include "tests/scanner/scan_testutil.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/process_gone.h"

namespace kavro::scanner {
namespace {

using scantest::Eventually;
using scantest::FakePings;
using scantest::FakeScan;
using scantest::ScanSender;
using namespace std::chrono_literals;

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

Device host(const std::string& ip, const std::string& mac = "") { return Device{ip, mac, "", "", {}, {}, {}}; }

// Lets the loop run what is queued, and what that queues in turn.
void settle() {
  for (int i = 0; i < 4; ++i) testutil::DrainLoop();
}

class ScanManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.scan_subnet = scan.Fn();
    deps.ping = pings.Fn();
  }
  std::shared_ptr<ScanManager> make() { return ScanManager::New(sender, kToken, deps); }

  std::shared_ptr<ScanSender> sender = std::make_shared<ScanSender>();
  FakeScan scan;
  FakePings pings;
  ScanManager::Deps deps;
};

TEST_F(ScanManagerTest, EventSequenceOfOneScan) {
  Device a = host("10.0.0.2", "AA:BB:CC:00:00:02");
  Device named = a;
  named.Hostname = "nas.lan";
  scan.progress = ProgressUpdate{42.5, "Ping Scan: About 42.50% done (3 remaining)"};
  scan.report = {a, host("10.0.0.3"), named};
  scan.end_with_context = false;
  auto m = make();
  auto [snap, err] = m->Start("10.0.0.0/24", "br-lan", std::chrono::seconds(0));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(scan.Last().subnet, "10.0.0.0/24");
  EXPECT_EQ(scan.Last().iface, "br-lan");

  // One automatic ping per fresh host, with the job's interface and a 1.5 s bound.
  ASSERT_TRUE(pings.WaitCalls(2));
  std::set<std::string> pinged;
  for (size_t i = 0; i < 2; ++i) {
    auto c = pings.Get(i);
    pinged.insert(c.ip);
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.timeout, 1);
    EXPECT_EQ(c.iface, "br-lan");
    ASSERT_TRUE(c.ctx->Remaining());
    EXPECT_LE(*c.ctx->Remaining(), 1500ms);
    pings.Answer(i, c.ip == "10.0.0.2" ? Result<PingResult>(PingResult{true, 1.5}) : PingResult{false, std::nullopt});
  }
  EXPECT_EQ(pinged, (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
  ASSERT_TRUE(sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() == 2; }));
  Device vendor = a;
  vendor.Vendor = "Acme";
  scan.End(std::vector<Device>{vendor});
  ASSERT_TRUE(sender->WaitFinal());
  settle();
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 8u) << json::Encode(json::OrderedJson(sent));
  EXPECT_TRUE(sender->AllOnLoop());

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
  std::set<std::string> deltas = {json::Encode(sent[5]["devices"]), json::Encode(sent[6]["devices"])};
  EXPECT_EQ(deltas, (std::set<std::string>{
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

// Work the loop posts joins its queue only when the running handler returns, after what other
// threads posted meanwhile: the events must still leave in the order of the changes.
TEST_F(ScanManagerTest, EventsKeepTheirOrderWhenTheLoopAndAnotherThreadPublish) {
  auto m = make();
  testutil::RunOnLoop([&] {
    ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
    std::thread other([&] { scan.Last().progress({10, "Ping Scan: About 10.00% done"}); });
    other.join();
  });
  ASSERT_TRUE(sender->WaitCount(2));
  settle();
  auto sent = sender->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["message"], "Starting network scan");
  EXPECT_EQ(sent[1]["message"], "Ping Scan: About 10.00% done");
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
}

TEST_F(ScanManagerTest, StartDefaultsAndIdleStatus) {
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
  sender->connected = false;
  auto m = make();
  auto [snap, err] = m->Start("10.0.0.0/24", "", Duration::zero());
  EXPECT_TRUE(err == ScanManager::ErrSocketUnavailable());
  EXPECT_EQ(err.text(), "socket connection unavailable");
  EXPECT_EQ(m->Status().State, JobState::Idle);
  EXPECT_FALSE(m->Status().SocketConnected);
  settle();
  EXPECT_TRUE(sender->Sent().empty());

  // No socket client at all: never connected.
  auto none = ScanManager::New(nullptr, kToken, deps);
  EXPECT_TRUE(none->Start("10.0.0.0/24", "", Duration::zero()).second == ScanManager::ErrSocketUnavailable());
  EXPECT_FALSE(none->Status().SocketConnected);
}

TEST_F(ScanManagerTest, Cancel) {
  scan.report = {host("10.0.0.2")};
  auto m = make();
  EXPECT_TRUE(m->Cancel().second == ScanManager::ErrNoActiveScan());
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(sender->WaitCount(2));
  auto [snap, err] = m->Cancel();
  ASSERT_FALSE(err);
  EXPECT_EQ(snap.State, JobState::Running);
  EXPECT_EQ(snap.Message, "Scan cancellation requested");
  ASSERT_TRUE(sender->WaitFinal());
  auto s = m->Status();
  EXPECT_EQ(s.State, JobState::Cancelled);
  EXPECT_EQ(s.Message, "Scan cancelled");
  EXPECT_EQ(s.ErrorCode, "cancelled");
  EXPECT_EQ(s.Error, "scan cancelled");
  EXPECT_EQ(s.DevicesFound, 1);
  EXPECT_TRUE(m->Cancel().second == ScanManager::ErrNoActiveScan());
  // The next start replaces the whole record.
  ASSERT_FALSE(m->Start("10.0.1.0/24", "", Duration::zero()).second);
  s = m->Status();
  EXPECT_EQ(s.State, JobState::Running);
  EXPECT_EQ(s.ErrorCode, "");
  EXPECT_EQ(s.Subnet, "10.0.1.0/24");
  m->Cancel();
}

// The job's lifetime runs on the manager's clock: a manual one ends it without any waiting.
TEST_F(ScanManagerTest, LifetimeEndsTheJobOnTheManagersClock) {
  ManualTime clock;
  deps.time = &clock;
  auto m = make();
  auto [snap, err] = m->Start("10.0.0.0/24", "", std::chrono::milliseconds(1500));
  ASSERT_FALSE(err);
  EXPECT_EQ(snap.TTLSeconds, 1);  // whole seconds, fraction dropped
  EXPECT_EQ(snap.StartedAt, FormatRFC3339(clock.WallNow()));
  EXPECT_EQ(*ParseRFC3339(snap.ExpiresAt) - *ParseRFC3339(snap.StartedAt), 1s);

  clock.Advance(1499ms);
  settle();
  EXPECT_TRUE(m->Running());
  clock.Advance(1ms);
  settle();
  auto s = m->Status();
  EXPECT_EQ(s.State, JobState::Cancelled);
  EXPECT_EQ(s.Message, "Scan TTL expired");
  EXPECT_EQ(s.ErrorCode, "ttl_expired");
  EXPECT_EQ(s.Error, "scan ttl expired");
  EXPECT_EQ(s.CompletedAt, FormatRFC3339(clock.WallNow()));
  auto sent = sender->Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["error_code"], "ttl_expired");
  EXPECT_EQ(sent.back()["state"], "cancelled");

  // The default lifetime is 900 s of that clock.
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  clock.Advance(899s);
  settle();
  EXPECT_TRUE(m->Running());
  clock.Advance(1s);
  settle();
  EXPECT_EQ(m->Status().ErrorCode, "ttl_expired");
}

// The same through the real scanner: the lifetime's end kills nmap.
TEST(ScanManagerReal, LifetimeKillsNmapOnAManualClock) {
  scantest::TempDir dir;
  scantest::StandIns tools(dir.path());
  dir.Script("nmap", "echo $$ > " + dir.File("pid") + "\necho '<nmaprun>'\nexec sleep 60\n");
  ManualTime clock;
  auto sender = std::make_shared<ScanSender>();
  ScanManager::Deps deps;
  deps.time = &clock;
  auto m = ScanManager::New(sender, kToken, deps);
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(Eventually([&] { return fs::Exists(dir.File("pid")); }));
  auto pid = text::ParseInt(text::TrimSpace(fs::ReadFile(dir.File("pid")).value()));
  ASSERT_TRUE(pid);
  clock.Advance(900s);
  ASSERT_TRUE(sender->WaitFinal());
  EXPECT_EQ(m->Status().Message, "Scan TTL expired");
  EXPECT_EQ(m->Status().ErrorCode, "ttl_expired");
  EXPECT_TRUE(testutil::WaitProcessGone(static_cast<pid_t>(*pid)));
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
    deps.scan_subnet = [&](const Ctx&, const std::string&, const std::string&, ProgressFn, DeviceFn,
                           ScanDone done) { done(c.err); };
    auto m = make();
    ASSERT_FALSE(m->Start("10.9.0.0/24", "", Duration::zero()).second);
    ASSERT_TRUE(sender->WaitFinal());
    auto s = m->Status();
    EXPECT_EQ(s.State, JobState::Failed);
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
  scan.report = {{"10.0.0.2", "aa:bb:cc:dd:ee:01", "", "", {}, {}, {}},
                 {"10.0.0.9", "AA:BB:CC:DD:EE:01", "router.lan", "", {}, {}, {}},  // same MAC, other IP
                 {"10.0.0.4", "", "", "", {}, true, 0.3},                          // already known reachable
                 {"", "AA:BB:CC:DD:EE:05", "", "", {}, {}, {}}};                  // no IP: stored, never sent
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(pings.WaitCalls(1));
  ASSERT_TRUE(sender->WaitCount(4));
  settle();
  EXPECT_EQ(pings.Calls(), 1u);
  EXPECT_EQ(pings.Get(0).ip, "10.0.0.2");
  // A ping that cannot run marks the device unreachable.
  pings.Answer(0, Error::New("failed to run ping: exec: \"ping\": executable file not found in $PATH"));
  ASSERT_TRUE(sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() >= 2; }));
  auto s = m->Status();
  ASSERT_EQ(s.Devices.size(), 3u);
  EXPECT_EQ(s.DevicesFound, 3);
  EXPECT_EQ(s.Devices[0].IP, "10.0.0.2");
  EXPECT_EQ(s.Devices[0].MAC, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(s.Devices[0].Hostname, "router.lan");
  EXPECT_EQ(s.Devices[0].IsReachable, false);
  EXPECT_FALSE(s.Devices[0].PingAvgMS);
  EXPECT_EQ(pings.Calls(), 1u);
  auto sent = sender->Sent();
  // start, three deltas (the MAC-only host has none), one ping delta
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2]["devices"][0]["ip"], "10.0.0.2");
  EXPECT_EQ(sent[2]["devices"][0]["hostname"], "router.lan");
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
}

TEST_F(ScanManagerTest, NinthPingWaitsForAWorker) {
  for (int i = 0; i < 9; ++i) scan.report.push_back(host("10.0.0." + std::to_string(10 + i)));
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(pings.WaitCalls(8));
  settle();
  EXPECT_EQ(pings.Calls(), 8u) << "a ninth ping ran while eight were in flight";
  pings.Answer(3, PingResult{true, 1.0});
  ASSERT_TRUE(pings.WaitCalls(9));
  EXPECT_EQ(pings.Get(8).ip, "10.0.0.18");  // in the order the hosts were found
  pings.AnswerAll(PingResult{true, 1.0});
  ASSERT_TRUE(sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() == 9; }));
  EXPECT_EQ(pings.Peak(), 8u);
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
}

TEST_F(ScanManagerTest, PingsWaitingForAWorkerGiveUpWithTheirJob) {
  for (int i = 0; i < 10; ++i) scan.report.push_back(host("10.0.0." + std::to_string(10 + i)));
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(pings.WaitCalls(8));
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
  // The pings in flight end as pings killed by their context do: no reply.
  EXPECT_TRUE(pings.Get(0).ctx->Done());
  pings.AnswerAll(PingResult{false, std::nullopt});
  settle();
  EXPECT_EQ(pings.Calls(), 8u) << "a ping waiting for a worker ran after its job ended";
}

TEST_F(ScanManagerTest, PingThatCannotRunAfterItsJobEndedIsDropped) {
  // A ping failing because its job was cancelled is not an unreachable host.
  scan.report = {host("10.0.0.2")};
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(pings.WaitCalls(1));
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
  pings.Answer(0, Error::New("failed to run ping: fork/exec /bin/ping: resource temporarily unavailable"));
  settle();
  EXPECT_TRUE(pingDeltas(sender->Sent()).empty());
  EXPECT_FALSE(m->Status().Devices[0].IsReachable.has_value());
}

TEST_F(ScanManagerTest, LatePingOfAnEarlierJobLeavesTheNextJobAlone) {
  scan.report = {host("10.0.0.2")};
  scan.end_with_context = false;
  auto m = make();
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(pings.WaitCalls(1));
  scan.End(std::vector<Device>{});
  ASSERT_TRUE(Eventually([&] { return !m->Running(); }));

  auto [next, err] = m->Start("10.0.0.0/24", "", Duration::zero());
  ASSERT_FALSE(err);
  ASSERT_TRUE(pings.WaitCalls(2));
  pings.Answer(1, PingResult{false, std::nullopt});
  ASSERT_TRUE(Eventually([&] { return m->Status().Devices[0].IsReachable.has_value(); }));
  // The first job's ping answers last; it must not land in the second job's record.
  pings.Answer(0, PingResult{true, 9.9});
  settle();
  auto s = m->Status();
  EXPECT_EQ(s.ScanID, next.ScanID);
  EXPECT_EQ(s.Devices[0].IsReachable, false);
  EXPECT_FALSE(s.Devices[0].PingAvgMS.has_value());
  for (const auto& p : pingDeltas(sender->Sent())) {
    if (p["scan_id"] == next.ScanID) {
      EXPECT_EQ(p["devices"][0]["is_reachable"], false);
    }
  }
  m->Cancel();
}

TEST_F(ScanManagerTest, PublishFailureIsLoggedAndTheJobGoesOn) {
  scantest::LogCapture log;
  sender->fail = true;
  deps.scan_subnet = [](const Ctx&, const std::string&, const std::string&, ProgressFn, DeviceFn, ScanDone done) {
    done(std::vector<Device>{});
  };
  auto m = make();
  auto [snap, err] = m->Start("10.0.0.0/24", "", Duration::zero());
  ASSERT_FALSE(err);
  ASSERT_TRUE(sender->WaitFinal());
  settle();
  EXPECT_EQ(m->Status().State, JobState::Completed);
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
  scantest::StandIns tools(dir.path());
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
  EXPECT_EQ(s.State, JobState::Completed);
  EXPECT_EQ(s.DevicesFound, 2);
}

// Eight real ping processes at once, none of them holding a thread of the blocking pool.
TEST(ScanManagerReal, EightPingsRunAtOnceWithoutPoolThreads) {
  scantest::TempDir dir;
  scantest::StandIns tools(dir.path());
  // A ping that says it started, then answers once the test lets it.
  dir.Script("ping", "touch " + dir.File("started.$$") + "\nwhile [ ! -e " + dir.File("go") +
                         " ]; do sleep 0.01; done\necho 'round-trip min/avg/max = 0.1/0.2/0.3 ms'\n");
  auto started = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      n += e.path().filename().string().rfind("started.", 0) == 0 ? 1 : 0;
    return n;
  };
  FakeScan scan;
  for (int i = 0; i < 12; ++i) scan.report.push_back(host("10.0.0." + std::to_string(10 + i)));
  auto sender = std::make_shared<ScanSender>();
  // On a manual clock the pings' 1.5 s limit waits for the test.
  ManualTime clock;
  ScanManager::Deps deps;
  deps.scan_subnet = scan.Fn();
  deps.time = &clock;
  auto m = ScanManager::New(sender, kToken, deps);
  ASSERT_FALSE(m->Start("10.0.0.0/24", "", Duration::zero()).second);
  ASSERT_TRUE(Eventually([&] { return started() == 8; }));
  settle();
  std::this_thread::sleep_for(100ms);  // a ninth ping process, wrongly started, says so by now
  EXPECT_EQ(started(), 8);
  EXPECT_EQ(loop::PoolStats().pool_busy, 0u);
  std::ofstream(dir.File("go")) << "1";
  ASSERT_TRUE(sender->WaitUntil([](const auto& s) { return pingDeltas(s).size() == 12; }));
  EXPECT_EQ(started(), 12);
  for (const auto& p : pingDeltas(sender->Sent())) EXPECT_EQ(p["devices"][0]["ping_avg_ms"], 0.2);
  m->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
}

}  // namespace
}  // namespace kavro::scanner
