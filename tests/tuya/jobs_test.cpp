// Tuya scan jobs through the API: the events a job publishes (to a recording sender and over
// the real link to the panel stand-in), the 409 while one runs, cancellation before and during
// the discovery window, failures, runs without a link, and the discovery ports a job holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.h"
#include "core/loop.h"
#include "tuya/jobs.h"
#include "socket/catalogue.h"
#include "socket/client.h"
#include "tests/api/fake_sender.h"
#include "tests/api/linked_client.h"
#include "tests/api/running_server.h"
#include "tests/api/test_client.h"
#include "tests/testutil/eventually.h"
#include "tests/tuya/api_fixture.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/testutil/await_done.h"

namespace kavro::tuya {
namespace {

using agent::ModuleOptions;
using apitest::BearerToken;
using apitest::Fetch;
using apitest::RecordingSender;
using apitest::Reply;
using apitest::RunningServer;
using namespace std::chrono_literals;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void Enter() {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool WaitEntered(std::chrono::milliseconds d = 10s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

std::vector<std::string> keysOf(const json::OrderedJson& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// The scan id of a 202 reply to a start, "tuya-scan-" and the start time in nanoseconds; empty
// when the reply has any other shape.
std::string scanIDOfStartReply(const std::string& body) {
  const std::string head = R"({"data":{"scan_id":")", tail = "\",\"status\":\"running\"}}\n";
  if (body.size() <= head.size() + tail.size() || body.compare(0, head.size(), head) != 0 ||
      body.compare(body.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  std::string id = body.substr(head.size(), body.size() - head.size() - tail.size());
  const std::string prefix = "tuya-scan-";
  if (id.rfind(prefix, 0) != 0 || id.size() < prefix.size() + 16 ||
      id.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
    return "";
  return id;
}

const std::vector<std::string> kProgressKeys = {"current_subnet", "devices_confirmed", "devices_found",
                                                "elapsed_sec",    "message",           "progress_pct",
                                                "subnets_completed", "subnets_total"};

class TuyaScanTest : public tuyatest::TuyaDataFixture {
 protected:
  void SetUp() override {
    TuyaDataFixture::SetUp();
    auto announcements = seedLampAndPlug();
    // The plug answers on 6666 as well: one device, seen twice.
    announcements.push_back(
        {6666, {{"ip", "192.168.1.20"}, {"gwId", "bf-plug"}, {"productKey", "pk2"}, {"version", "3.5"}},
         "192.168.1.20"});
    net_.SetAnnouncements(announcements);
  }

  ModuleOptions options(Duration window = 300ms) {
    ModuleOptions so;
    so.tuya.jobs.window = window;
    return so;
  }
  static Reply call(RunningServer& srv, const std::string& method, const std::string& target) {
    return Fetch(srv.port(), method, target, {{"Authorization", BearerToken()}});
  }
  static json::OrderedJson statusOf(RunningServer& srv) {
    auto j = json::ParseOrdered(call(srv, "GET", "/tuya/scan/status").body);
    return j.ok() ? (*j)["data"] : json::OrderedJson();
  }
  // Waits until the job has left "running".
  static TuyaScanStatus waitDone(RunningServer& srv, std::chrono::milliseconds timeout = 30s) {
    TuyaScanStatus s;
    testutil::Eventually(
        [&] {
          s = srv.modules().TuyaScans().Status();
          return s.State != JobState::Running;
        },
        timeout);
    return s;
  }

  tuyatest::FakeDiscoveryNet net_;
};

// A job the pool cannot take is not reported as started: 500, the state "failed" with its
// error, no activity left behind; the next start that can run does.
TEST_F(TuyaScanTest, AJobThatCannotStartIs500AndFailed) {
  auto sender = std::make_shared<RecordingSender>();
  ModuleOptions so = options();
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  so.tuya.jobs.blocking = [refuse](std::function<void()> fn) {
    if (*refuse) return false;
    return loop::Blocking(std::move(fn));
  };
  RunningServer srv(sender, so);
  Reply r = call(srv, "POST", "/tuya/scan");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"error":{"code":"tuya_scan_start_failed","message":"Failed to start Tuya scan"}})"
                    "\n");
  TuyaScanStatus s = srv.modules().TuyaScans().Status();
  EXPECT_EQ(s.State, JobState::Failed);
  EXPECT_EQ(s.Error.value_or(""), "failed to start tuya scan: no thread available");
  EXPECT_TRUE(srv.modules().Activity().Idle);

  *refuse = false;
  r = call(srv, "POST", "/tuya/scan");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(waitDone(srv).State, JobState::Completed);
}

TEST_F(TuyaScanTest, ScanJobPublishesRunningTwiceThenCompleted) {
  auto sender = std::make_shared<RecordingSender>();
  RunningServer srv(sender, options());
  Reply r = call(srv, "POST", "/tuya/scan");
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string scanID = scanIDOfStartReply(r.body);
  ASSERT_FALSE(scanID.empty()) << r.body;

  TuyaScanStatus done = waitDone(srv);
  ASSERT_EQ(done.State, JobState::Completed) << (done.Error ? *done.Error : "");
  ASSERT_TRUE(sender->WaitFor(3));
  // Events are sent from the loop in the order they were published: what is posted after them
  // runs once every one published so far has gone out.
  tuyatest::SettleLoop();
  auto events = sender->Sent();
  ASSERT_EQ(events.size(), 3u);

  struct Want {
    const char* state;
    const char* message;
    int pct, total, completed, found;
    json::Json subnet;
  } want[] = {
      {"running", "Scan started", 0, 0, 0, 0, nullptr},
      {"running", "Listening for Tuya discovery packets", 5, 2, 0, 0, nullptr},
      {"completed", "Scan completed", 100, 2, 2, 2, "192.168.1.0/24"},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& e = events[i];
    EXPECT_EQ(keysOf(e), (std::vector<std::string>{"error", "progress", "scan_id", "socket_connected", "state",
                                                   "type"}));
    EXPECT_EQ(e["type"], "kavro_agent.tuya_scan_progress");
    EXPECT_EQ(e["scan_id"], scanID);
    EXPECT_EQ(e["state"], want[i].state);
    EXPECT_TRUE(e["error"].is_null());
    EXPECT_EQ(e["socket_connected"], true);
    const auto& p = e["progress"];
    EXPECT_EQ(keysOf(p), kProgressKeys);
    EXPECT_EQ(p["message"], want[i].message);
    EXPECT_EQ(p["progress_pct"], want[i].pct);
    EXPECT_EQ(p["subnets_total"], want[i].total);
    EXPECT_EQ(p["subnets_completed"], want[i].completed);
    EXPECT_EQ(p["devices_found"], want[i].found);
    EXPECT_EQ(p["devices_confirmed"], want[i].found);
    EXPECT_EQ(json::ToOrdered(want[i].subnet), p["current_subnet"]);
  }
  // The last event's elapsed time covers the discovery window.
  EXPECT_GE(events[2]["progress"]["elapsed_sec"].get<double>(), 0.3);

  // The status endpoint returns the same record, members in the record's order.
  auto st = statusOf(srv);
  EXPECT_EQ(keysOf(st), (std::vector<std::string>{"type", "scan_id", "state", "progress", "error", "socket_connected"}));
  json::OrderedJson last = events[2];
  EXPECT_EQ(st["progress"], last["progress"]);
  EXPECT_EQ(st["state"], "completed");

  // The job rewrote the cache and sent discovery requests to both LANs' broadcast addresses.
  auto cache = tuya::LoadDeviceCache();
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(cache->Devices.size(), 2u);
  EXPECT_EQ(cache->Devices["aa:bb:cc:00:00:01"]["tuya_local_key"], "lk-lamp");
  auto requests = net_.Requests();
  for (const char* addr : {"192.168.1.255:6666", "192.168.1.255:6667", "192.168.1.255:7000", "10.20.0.255:6666",
                           "10.20.0.255:6667", "10.20.0.255:7000"}) {
    EXPECT_NE(std::find(requests.begin(), requests.end(), addr), requests.end()) << addr;
  }
  EXPECT_TRUE(srv.modules().Activity().Idle);
}

TEST_F(TuyaScanTest, SecondStartWhileRunningIs409AndCancelDuringDiscoveryDoesNotStopIt) {
  auto sender = std::make_shared<RecordingSender>();
  Gate gate;
  std::atomic<bool> on_pool{false};
  ModuleOptions so = options();
  so.tuya.jobs.discover = [&gate, &on_pool](Duration window, tuya::ScanDone done) {
    on_pool = loop::OnPool();
    gate.Enter();
    tuya::ScanAndPersistDevices(window, std::move(done));
  };
  RunningServer srv(sender, std::move(so));
  ASSERT_EQ(call(srv, "POST", "/tuya/scan").status, 202);
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_TRUE(on_pool.load()) << "the job runs as an item of the blocking pool";
  ASSERT_TRUE(sender->WaitFor(2));
  const std::string scanID = srv.modules().TuyaScans().Status().ScanID;

  Reply again = call(srv, "POST", "/tuya/scan");
  EXPECT_EQ(again.status, 409);
  auto body = json::ParseOrdered(again.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(keysOf(*body), std::vector<std::string>{"data"});
  auto data = (*body)["data"];
  EXPECT_EQ(data["scan_id"], scanID);
  EXPECT_EQ(data["state"], "running");
  EXPECT_EQ(data["progress"]["message"], "Listening for Tuya discovery packets");
  EXPECT_EQ(data["socket_connected"], true);
  // The 409 tells the link state at that moment.
  sender->connected = false;
  EXPECT_EQ(json::ParseOrdered(call(srv, "POST", "/tuya/scan").body)->at("data")["socket_connected"], false);
  sender->connected = true;

  auto activity = srv.modules().Activity();
  EXPECT_FALSE(activity.Idle);
  EXPECT_EQ(activity.Reasons, std::vector<std::string>{"tuya scan running"});

  // A cancel during the discovery window is acknowledged and changes nothing.
  Reply cancel = call(srv, "DELETE", "/tuya/scan");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, R"({"data":{"message":"Cancellation requested. Scan will stop soon.","scan_id":")" +
                             scanID + "\"}}\n");
  EXPECT_EQ(statusOf(srv)["state"], "running");

  gate.Open();
  TuyaScanStatus done = waitDone(srv);
  EXPECT_EQ(done.State, JobState::Completed);
  EXPECT_EQ(done.ScanID, scanID);
  tuyatest::SettleLoop();  // every event published so far has gone out
  auto events = sender->Sent();
  ASSERT_EQ(events.size(), 3u);  // the refused start and the cancel published nothing
  EXPECT_EQ(events[2]["state"], "completed");
  EXPECT_TRUE(srv.modules().Activity().Idle);
}

TEST_F(TuyaScanTest, CancelBeforeDiscoveryEndsTheJobCancelled) {
  auto sender = std::make_shared<RecordingSender>();
  Gate gate;
  ModuleOptions so = options();
  so.tuya.jobs.enumerate = [&gate](netinfo::InterfacesDone done) {
    gate.Enter();
    netinfo::EnumerateInterfaces(Background(), std::move(done));
  };
  RunningServer srv(sender, std::move(so));
  ASSERT_EQ(call(srv, "POST", "/tuya/scan").status, 202);
  ASSERT_TRUE(gate.WaitEntered());
  EXPECT_EQ(call(srv, "DELETE", "/tuya/scan").status, 200);
  EXPECT_EQ(srv.modules().TuyaScans().Status().State, JobState::Running);
  gate.Open();

  TuyaScanStatus done = waitDone(srv);
  EXPECT_EQ(done.State, JobState::Cancelled);
  EXPECT_FALSE(done.Error.has_value());
  EXPECT_EQ(done.Progress["message"], "Cancellation requested. Scan will stop soon.");
  EXPECT_EQ(done.Progress["progress_pct"], 5);
  EXPECT_EQ(done.Progress["subnets_total"], 2);
  EXPECT_TRUE(done.Progress["elapsed_sec"].is_number_float());
  EXPECT_EQ(net_.Runs(), 0);  // no discovery ran
  ASSERT_TRUE(sender->WaitFor(3));
  auto events = sender->Sent();
  EXPECT_EQ(events[0]["state"], "running");
  EXPECT_EQ(events[1]["state"], "running");
  EXPECT_EQ(events[2]["state"], "cancelled");

  // A cancelled job allows a new start, which runs to its end.
  Reply r = call(srv, "POST", "/tuya/scan");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(waitDone(srv).State, JobState::Completed);
}

TEST_F(TuyaScanTest, FailedScanKeepsItsErrorUntilTheNextStart) {
  auto sender = std::make_shared<RecordingSender>();
  RunningServer srv(sender, options());
  writeData("devices.json", "{broken");
  ASSERT_EQ(call(srv, "POST", "/tuya/scan").status, 202);
  TuyaScanStatus done = waitDone(srv);
  EXPECT_EQ(done.State, JobState::Failed);
  ASSERT_TRUE(done.Error.has_value());
  EXPECT_FALSE(done.Error->empty());
  EXPECT_EQ(done.Progress["message"], "Scan failed");
  EXPECT_EQ(done.Progress["progress_pct"], 5);
  auto st = statusOf(srv);
  EXPECT_EQ(st["error"], *done.Error);
  EXPECT_TRUE(srv.modules().Activity().Idle);

  // The next start clears the error; this one succeeds.
  writeData("devices.json", "[]");
  ASSERT_EQ(call(srv, "POST", "/tuya/scan").status, 202);
  EXPECT_TRUE(statusOf(srv)["error"].is_null());
  EXPECT_EQ(waitDone(srv).State, JobState::Completed);
  ASSERT_TRUE(sender->WaitFor(6));
  auto events = sender->Sent();
  EXPECT_EQ(events[2]["state"], "failed") << json::Encode(json::OrderedJson(events));
  EXPECT_EQ(events[2]["error"], *done.Error);
  EXPECT_TRUE(events[3]["error"].is_null());
}

TEST_F(TuyaScanTest, WithoutALinkScansRunAndNothingIsSent) {
  struct Case {
    const char* name;
    bool has_socket;
  } cases[] = {{"no socket client", false}, {"link down", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<RecordingSender>();
    sender->connected = false;
    RunningServer srv(c.has_socket ? sender : nullptr, options());
    ASSERT_EQ(call(srv, "POST", "/tuya/scan").status, 202);
    EXPECT_EQ(waitDone(srv).State, JobState::Completed);
    auto st = statusOf(srv);
    EXPECT_EQ(st["state"], "completed");
    EXPECT_EQ(st["socket_connected"], false);
    EXPECT_EQ(st["progress"]["devices_found"], 2);
    EXPECT_EQ(call(srv, "DELETE", "/tuya/scan").status, 200);
    EXPECT_EQ(statusOf(srv)["state"], "cancelled");
    EXPECT_TRUE(sender->Sent().empty());
  }
}

TEST_F(TuyaScanTest, ListRefreshDuringAScanCannotOpenTheDiscoveryPorts) {
  auto sender = std::make_shared<RecordingSender>();
  ModuleOptions so = options(2s);
  so.tuya.list_refresh_window = 300ms;
  RunningServer srv(sender, std::move(so));
  ASSERT_EQ(call(srv, "POST", "/tuya/scan").status, 202);
  ASSERT_TRUE(net_.WaitPortsHeld());
  Reply r = call(srv, "GET", "/tuya/devices?refresh=1");
  EXPECT_EQ(r.status, 502);
  // Whichever of the three listeners tried first reports the port.
  std::vector<std::string> portErrors;
  for (const char* port : {"6666", "6667", "7000"})
    portErrors.push_back(std::string(R"({"error":{"code":"tuya_scan_failed","message":"listen udp 0.0.0.0:)") + port +
                         ": bind: address already in use\"}}\n");
  EXPECT_NE(std::find(portErrors.begin(), portErrors.end(), r.body), portErrors.end()) << r.body;
  EXPECT_EQ(waitDone(srv).State, JobState::Completed);
}

TEST_F(TuyaScanTest, EventsReachThePanelOverTheLink) {
  panelstandin::Standin panel;
  ASSERT_FALSE(panel.Start());
  auto client = apitest::LinkedClient(panel.URL());
  ASSERT_TRUE(client);
  {
    RunningServer srv(client, options());
    ASSERT_EQ(call(srv, "POST", "/tuya/scan").status, 202);
    EXPECT_EQ(waitDone(srv).State, JobState::Completed);
    ASSERT_TRUE(panel.WaitForClientEvents(3, 30s));
  }
  auto events = panel.ClientEvents();
  ASSERT_EQ(events.size(), 3u);
  const char* states[] = {"running", "running", "completed"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].event, "client-kavro-agent");
    EXPECT_EQ(events[i].channel, "agent.lifecycle");
    ASSERT_TRUE(events[i].data.is_string());
    const std::string text = events[i].data.get<std::string>();
    // Top-level members in key order, the progress map sorted as well.
    EXPECT_TRUE(text.rfind(R"({"error":null,"progress":{"current_subnet":)", 0) == 0) << text;
    auto j = json::ParseOrdered(text);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(keysOf(*j), (std::vector<std::string>{"error", "progress", "scan_id", "socket_connected", "state",
                                                    "type"}));
    EXPECT_EQ(keysOf((*j)["progress"]), kProgressKeys);
    EXPECT_EQ((*j)["state"], states[i]);
    EXPECT_EQ((*j)["type"], "kavro_agent.tuya_scan_progress");
  }
  testutil::AwaitDone([&](auto done) { client->Stop(std::move(done)); });
}

TEST(TuyaWithElapsed, SetsElapsedAndMessageOnly) {
  json::Json p = IdleTuyaProgress();
  p["devices_found"] = 4;
  auto start = Clock::now() - 1500ms;
  json::Json got = withElapsed(p, start, "Scan failed");
  EXPECT_EQ(got["message"], "Scan failed");
  EXPECT_GE(got["elapsed_sec"].get<double>(), 1.5);
  EXPECT_LT(got["elapsed_sec"].get<double>(), 60.0);
  EXPECT_EQ(got["devices_found"], 4);
  got.erase("message");
  got.erase("elapsed_sec");
  p.erase("message");
  p.erase("elapsed_sec");
  EXPECT_EQ(got, p);
}

}  // namespace
}  // namespace kavro::tuya
