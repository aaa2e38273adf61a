// The local Tuya endpoints over HTTP on loopback against a real server: every reply of the
// endpoint table, the device list with and without an on-the-spot discovery, address refresh
// from the neighbour table, and status reads and commands against the device simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/loop.h"
#include "tests/testutil/eventually.h"

#include "api/server.h"
#include "tests/testutil/manual_time.h"
#include "tuya/endpoints.h"
#include "tests/api/running_server.h"
#include "tests/api/test_client.h"
#include "tests/tuya/api_fixture.h"
#include "tests/tools/tuya_sim/device_sim.h"

namespace kavro::tuya {
namespace {

using agent::ModuleOptions;
using apitest::BearerToken;
using apitest::Fetch;
using apitest::Reply;
using apitest::RunningServer;
using namespace std::chrono_literals;

constexpr const char* kMAC = "aa:bb:cc:00:00:33";
constexpr const char* kDeviceID = "bf0123456789abcdef01";
constexpr const char* kLocalKey = "lk16-secretvalue";

std::string errorBody(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

json::OrderedJson parseOrdered(const std::string& s) {
  auto got = json::ParseOrdered(s);
  EXPECT_TRUE(got.ok()) << s;
  return got.ok() ? *got : json::OrderedJson();
}

class TuyaEndpointsTest : public tuyatest::TuyaDataFixture {
 protected:
  void SetUp() override {
    TuyaDataFixture::SetUp();
    ModuleOptions so;
    so.tuya.list_refresh_window = 400ms;
    so.tuya.session_hooks = [this] {
      tuya::SessionHooks h;
      h.port = device_port_.load();
      h.timeout = 3s;
      h.time = session_time_.load();
      return h;
    };
    server_.emplace(nullptr, std::move(so));
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override {
    server_.reset();
    TuyaDataFixture::TearDown();
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Fetch(server_->port(), method, target, {{"Authorization", BearerToken()}}, body);
  }
  std::string deviceBody(const std::string& extra, const std::string& version = "") {
    std::string b = std::string(R"({"mac":")") + kMAC + R"(","device_id":")" + kDeviceID + R"(","local_key":")" +
                    kLocalKey + "\"";
    if (!version.empty()) b += R"(,"version":")" + version + "\"";
    return b + extra + "}";
  }
  // Starts dev as the test device speaking version and points the sessions at it.
  Error startDevice(tuya::sim::DeviceSimulator& dev, const char* version, json::Json dps) {
    tuya::sim::DeviceOptions opts;
    opts.deviceID = kDeviceID;
    opts.localKey = kLocalKey;
    opts.version = version;
    opts.dps = std::move(dps);
    if (Error err = dev.Start(opts)) return err;
    device_port_ = dev.Port();
    return Error();
  }
  // The cache points kMAC at the simulator's loopback address.
  void cacheDeviceOnLoopback() {
    writeData("cache.json", std::string(R"({"updated_at":100,"ttl_sec":60,"devices":{")") + kMAC +
                                R"(":{"ip":"127.0.0.1","tuya_local_key":")" + kLocalKey + R"("}}})");
  }

  tuyatest::FakeDiscoveryNet net_;
  std::atomic<int> device_port_{0};
  // The sessions' clock; the system's when null.
  std::atomic<TimeSource*> session_time_{nullptr};
  std::optional<RunningServer> server_;
};

struct ReplyCase {
  const char* name;
  const char* method;
  const char* target;
  std::string body;
  int status;
  std::string reply;  // exact
};

TEST_F(TuyaEndpointsTest, RepliesOfTheEndpointTable) {
  const std::string notAllowed = "Method not allowed\n";
  const std::string macs = errorBody("invalid_request", "body must contain non-empty macs[]");
  const std::string status = errorBody("invalid_request", "required: mac, device_id, local_key");
  const std::string command = errorBody("invalid_request", "required: mac, device_id, local_key, dps(object)");
  const std::vector<ReplyCase> cases = {
      {"health", "GET", "/tuya/health", "", 200, "{\"data\":{\"available\":true}}\n"},
      {"health by POST", "POST", "/tuya/health", "", 405, notAllowed},
      {"scan by GET", "GET", "/tuya/scan", "", 405, notAllowed},
      {"scan by PUT", "PUT", "/tuya/scan", "", 405, notAllowed},
      {"scan status by POST", "POST", "/tuya/scan/status", "", 405, notAllowed},
      {"devices by POST", "POST", "/tuya/devices", "", 405, notAllowed},
      {"refresh by GET, body never read", "GET", "/tuya/refresh", "garbage", 405, notAllowed},
      {"status by GET", "GET", "/tuya/status", deviceBody(""), 405, notAllowed},
      {"command by PUT", "PUT", "/tuya/command", deviceBody(R"(,"dps":{"1":true})"), 405, notAllowed},
      {"trailing slash is another path", "GET", "/tuya/health/", "", 404, "404 page not found\n"},

      {"refresh, empty body", "POST", "/tuya/refresh", "", 400, macs},
      {"refresh, not JSON", "POST", "/tuya/refresh", "macs=aa", 400, macs},
      {"refresh, no macs", "POST", "/tuya/refresh", "{}", 400, macs},
      {"refresh, null macs", "POST", "/tuya/refresh", R"({"macs":null})", 400, macs},
      {"refresh, empty macs", "POST", "/tuya/refresh", R"({"macs":[]})", 400, macs},
      {"refresh, macs a text", "POST", "/tuya/refresh", R"({"macs":"aa:bb:cc:00:00:01"})", 400, macs},
      {"refresh, a number among macs", "POST", "/tuya/refresh", R"({"macs":["aa:bb:cc:00:00:01",7]})", 400, macs},
      {"refresh, body an array", "POST", "/tuya/refresh", R"(["aa:bb:cc:00:00:01"])", 400, macs},

      {"status, empty body", "POST", "/tuya/status", "", 400, status},
      {"status, no mac", "POST", "/tuya/status", R"({"device_id":"d","local_key":"k"})", 400, status},
      {"status, empty device_id", "POST", "/tuya/status", R"({"mac":"m","device_id":"","local_key":"k"})", 400,
       status},
      {"status, no local_key", "POST", "/tuya/status", R"({"mac":"m","device_id":"d"})", 400, status},
      {"status, local_key a number", "POST", "/tuya/status", R"({"mac":"m","device_id":"d","local_key":5})", 400,
       status},
      {"status, version a number", "POST", "/tuya/status", deviceBody(R"(,"version":3.3)"), 400, status},
      {"status, truncated JSON", "POST", "/tuya/status", R"({"mac":"m",)", 400, status},

      {"command, no dps", "POST", "/tuya/command", deviceBody(""), 400, command},
      {"command, null dps", "POST", "/tuya/command", deviceBody(R"(,"dps":null)"), 400, command},
      {"command, empty dps", "POST", "/tuya/command", deviceBody(R"(,"dps":{})"), 400, command},
      {"command, dps an array", "POST", "/tuya/command", deviceBody(R"(,"dps":[true])"), 400, command},
      {"command, dps a text", "POST", "/tuya/command", deviceBody(R"(,"dps":"1=true")"), 400, command},
      {"command, no mac", "POST", "/tuya/command", R"({"device_id":"d","local_key":"k","dps":{"1":true}})", 400,
       command},
      {"command, not JSON", "POST", "/tuya/command", "dps", 400, command},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Every route sits behind the token.
  for (const char* path : {"/tuya/health", "/tuya/scan", "/tuya/scan/status", "/tuya/devices", "/tuya/refresh",
                           "/tuya/status", "/tuya/command"}) {
    EXPECT_EQ(Fetch(server_->port(), "GET", path).status, 401) << path;
  }
  // The invalid requests never reached a device or a discovery run.
  EXPECT_EQ(net_.Runs(), 0);
}

TEST_F(TuyaEndpointsTest, ScanStatusBeforeAnyScanAndCancelWithoutOne) {
  const std::string idleProgress =
      R"("progress":{"current_subnet":null,"devices_confirmed":0,"devices_found":0,"elapsed_sec":0,)"
      R"("message":"Idle","progress_pct":0,"subnets_completed":0,"subnets_total":0})";
  Reply r = call("GET", "/tuya/scan/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"data":{"type":"kavro_agent.tuya_scan_progress","state":"idle",)" + idleProgress +
                        R"(,"error":null,"socket_connected":false}})" + "\n");

  r = call("DELETE", "/tuya/scan");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"message":"Cancellation requested. Scan will stop soon.","scan_id":""}})"
                    "\n");
  // The state moves to "cancelled"; progress and error stay as they were.
  r = call("GET", "/tuya/scan/status");
  EXPECT_EQ(r.body, R"({"data":{"type":"kavro_agent.tuya_scan_progress","state":"cancelled",)" + idleProgress +
                        R"(,"error":null,"socket_connected":false}})" + "\n");
}

TEST_F(TuyaEndpointsTest, DeviceListFromTheCacheFile) {
  // No cache file yet: an empty cache.
  Reply r = call("GET", "/tuya/devices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":{\"updated_at\":0,\"ttl_sec\":21600,\"devices\":{}}}\n");

  writeData("cache.json", R"({"updated_at":1700000000,"ttl_sec":0,"devices":{
      "aa:bb:cc:00:00:02":{"ip":"192.168.1.20","tuya_version":"3.5"},
      "aa:bb:cc:00:00:01":{"tuya_name":"Lamp","ip":"192.168.1.10"}}})");
  r = call("GET", "/tuya/devices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":{"updated_at":1700000000,"ttl_sec":21600,"devices":{)"
            R"("aa:bb:cc:00:00:01":{"ip":"192.168.1.10","tuya_name":"Lamp"},)"
            R"("aa:bb:cc:00:00:02":{"ip":"192.168.1.20","tuya_version":"3.5"}}}})"
            "\n");

  writeData("cache.json", "{\"devices\": [");
  r = call("GET", "/tuya/devices");
  EXPECT_EQ(r.status, 500);
  auto j = parseOrdered(r.body);
  EXPECT_EQ(j["error"]["code"], "tuya_cache_read_failed");
  EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
  // A broken cache answers 500 even when a refresh is asked for, and no discovery runs.
  r = call("GET", "/tuya/devices?refresh=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parseOrdered(r.body)["error"]["code"], "tuya_cache_read_failed");
  EXPECT_EQ(net_.Runs(), 0);
}

TEST_F(TuyaEndpointsTest, DeviceListRefreshRunsDiscoveryOnlyForRefreshOne) {
  writeData("cache.json", R"({"updated_at":100,"devices":{"11:11:11:11:11:11":{"ip":"192.168.1.250"}}})");
  net_.SetAnnouncements(seedLampAndPlug());

  struct QueryCase {
    const char* query;
    bool refreshes;
  } cases[] = {
      {"", false},
      {"?refresh=true", false},
      {"?refresh=yes", false},
      {"?refresh=0&refresh=1", false},  // the first value counts
      {"?refresh=%3", false},           // a broken escape is no value
      {"?refresh=1", true},
      {"?refresh=%31", true},
      {"?x=2&refresh=1", true},
  };
  for (const auto& c : cases) {
    int runsBefore = net_.Runs();
    writeData("cache.json", R"({"updated_at":100,"devices":{"11:11:11:11:11:11":{"ip":"192.168.1.250"}}})");
    Reply r = call("GET", std::string("/tuya/devices") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto data = parseOrdered(r.body)["data"];
    EXPECT_EQ(net_.Runs() - runsBefore, c.refreshes ? 1 : 0) << c.query;
    if (!c.refreshes) {
      EXPECT_EQ(data["updated_at"], 100) << c.query;
      EXPECT_TRUE(data["devices"].contains("11:11:11:11:11:11")) << c.query;
      continue;
    }
    // The discovery result replaced the cache, in the reply and in the file.
    EXPECT_GT(data["updated_at"].get<int64_t>(), 100) << c.query;
    EXPECT_EQ(data["ttl_sec"], 21600);
    auto& devices = data["devices"];
    ASSERT_EQ(devices.size(), 2u) << r.body;
    EXPECT_EQ(devices["aa:bb:cc:00:00:01"]["tuya_name"], "Lamp");
    EXPECT_EQ(devices["aa:bb:cc:00:00:01"]["found_on_port"], 6667);
    EXPECT_EQ(devices["aa:bb:cc:00:00:20"]["tuya_device_id"], "bf-plug");
    EXPECT_EQ(devices["aa:bb:cc:00:00:20"]["subnet"], "192.168.1.0/24");
    auto saved = tuya::LoadDeviceCache();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->UpdatedAt, data["updated_at"].get<int64_t>());
    EXPECT_EQ(saved->Devices.size(), 2u);
    EXPECT_FALSE(saved->Devices.contains("11:11:11:11:11:11"));
  }
}

TEST_F(TuyaEndpointsTest, DeviceListRefreshFailures) {
  // Interfaces that cannot be listed fail the run.
  setAddrFails(true);
  Reply r = call("GET", "/tuya/devices?refresh=1");
  EXPECT_EQ(r.status, 502);
  auto j = parseOrdered(r.body);
  EXPECT_EQ(j["error"]["code"], "tuya_scan_failed");
  EXPECT_NE(j["error"]["message"].get<std::string>().find("exit status 1"), std::string::npos) << r.body;

  // So does a cloud device list that does not decode; the cache is left alone.
  setAddrFails(false);
  writeData("cache.json", R"({"updated_at":100,"devices":{}})");
  writeData("devices.json", "{not a list");
  r = call("GET", "/tuya/devices?refresh=1");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parseOrdered(r.body)["error"]["code"], "tuya_scan_failed");
  EXPECT_EQ(readData("cache.json"), R"({"updated_at":100,"devices":{}})");
}

TEST_F(TuyaEndpointsTest, RefreshMovesCachedDevicesAndKeysTheReplyByNormalisedMAC) {
  writeData("cache.json", R"({"updated_at":100,"ttl_sec":60,"devices":{
      "aa:bb:cc:00:00:01":{"ip":"192.168.1.10","tuya_device_id":"bf-1"},
      "aa:bb:cc:00:00:02":{"ip":"192.168.1.20"}}})");
  setNeigh("192.168.1.11 dev br-lan lladdr aa:bb:cc:00:00:01 REACHABLE\n"
           "192.168.1.99 dev br-lan lladdr aa:bb:cc:00:00:99 STALE\n");
  Reply r = call("POST", "/tuya/refresh", R"({"macs":["AA-BB-CC-00-00-01","aa:bb:cc:00:00:99"],"extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = parseOrdered(r.body)["data"];
  // Only the MACs asked for, in key order; an uncached one is null.
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"devices", "updated_at"}));
  EXPECT_EQ(json::Encode(data["devices"]),
            R"({"aa:bb:cc:00:00:01":{"ip":"192.168.1.11","tuya_device_id":"bf-1"},"aa:bb:cc:00:00:99":null})");
  int64_t updated = data["updated_at"].get<int64_t>();
  EXPECT_GT(updated, 100);
  auto saved = tuya::LoadDeviceCache();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->UpdatedAt, updated);
  EXPECT_EQ(saved->TTLSec, 60);
  EXPECT_EQ(saved->Devices["aa:bb:cc:00:00:01"]["ip"], "192.168.1.11");
  EXPECT_EQ(saved->Devices["aa:bb:cc:00:00:02"]["ip"], "192.168.1.20");

  writeData("cache.json", "garbage");
  r = call("POST", "/tuya/refresh", R"({"macs":["aa:bb:cc:00:00:01"]})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parseOrdered(r.body)["error"]["code"], "tuya_refresh_failed");
  EXPECT_EQ(readData("cache.json"), "garbage");
}

TEST_F(TuyaEndpointsTest, StatusAndCommandRoundTripsAgainstTheSimulator) {
  cacheDeviceOnLoopback();
  for (const char* version : {"3.1", "3.3", "3.4", "3.5"}) {
    SCOPED_TRACE(version);
    tuya::sim::DeviceSimulator dev;
    ASSERT_FALSE(startDevice(dev, version, {{"1", false}, {"2", 50}}));

    Reply r = call("POST", "/tuya/status", deviceBody("", version));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"data":{"device_id":")") + kDeviceID +
                          R"(","dps":{"1":false,"2":50},"ip":"127.0.0.1","mac":")" + kMAC + "\"}}\n");

    r = call("POST", "/tuya/command", deviceBody(R"(,"dps":{"1":true,"3":"warm"})", version));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"data":{"device_id":")") + kDeviceID + R"(","ip":"127.0.0.1","mac":")" +
                          kMAC + R"(","results":{"1":true,"3":"warm"}}})" + "\n");
    EXPECT_EQ(dev.DPS()["1"], true);
    EXPECT_EQ(dev.DPS()["3"], "warm");

    r = call("POST", "/tuya/status", deviceBody("", version));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parseOrdered(r.body)["data"]["dps"]["1"], true);
    EXPECT_TRUE(dev.Problems().empty());
  }
}

TEST_F(TuyaEndpointsTest, StatusWithoutVersionTalks33) {
  cacheDeviceOnLoopback();
  tuya::sim::DeviceSimulator dev;
  ASSERT_FALSE(startDevice(dev, "3.3", {{"20", true}}));

  Reply r = call("POST", "/tuya/status", deviceBody(""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseOrdered(r.body)["data"]["dps"]["20"], true);
  // One plain 3.3 query: no key negotiation, a 55AA frame.
  auto frames = dev.Received();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].prefix, 0x000055AAu);
  EXPECT_EQ(frames[0].cmd, 10u);
}

// OpenWrt runs IPv6 on br-lan by default, so `ip neigh` lists a device's link-local address
// beside its IPv4 one, and often after it. Status reads and commands still reach the device at
// its IPv4 address, and a refresh keeps that address in the cache.
TEST_F(TuyaEndpointsTest, DevicesWithIPv6NeighboursAreReachedAtTheirIPv4Address) {
  setNeigh(std::string("127.0.0.1 dev lo lladdr ") + kMAC + " REACHABLE\n" + "fe80::a8bb:ccff:fe00:33 dev br-lan lladdr " +
           kMAC + " STALE\n" + "fd00::33 dev br-lan lladdr " + kMAC + " REACHABLE\n");
  tuya::sim::DeviceSimulator dev;
  ASSERT_FALSE(startDevice(dev, "3.3", {{"1", false}}));
  Reply r = call("POST", "/tuya/status", deviceBody("", "3.3"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseOrdered(r.body)["data"]["ip"], "127.0.0.1");
  r = call("POST", "/tuya/command", deviceBody(R"(,"dps":{"1":true})", "3.3"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(dev.DPS()["1"], true);

  writeData("cache.json", std::string(R"({"updated_at":100,"devices":{")") + kMAC + R"(":{"ip":"192.168.1.9"}}})");
  r = call("POST", "/tuya/refresh", std::string(R"({"macs":[")") + kMAC + "\"]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseOrdered(r.body)["data"]["devices"][kMAC]["ip"], "127.0.0.1");
  r = call("POST", "/tuya/status", deviceBody("", "3.3"));
  EXPECT_EQ(r.status, 200) << r.body;
}

// A status read waits for its device on the loop: no pool thread waits with it, other requests
// are served meanwhile, and a client that goes away ends the session (its clock never moves
// here, so nothing else would).
TEST_F(TuyaEndpointsTest, DeviceSessionsHoldNoThreadAndEndWithTheirClient) {
  ManualTime clock;
  session_time_ = &clock;
  cacheDeviceOnLoopback();
  tuya::sim::DeviceSimulator dev;
  ASSERT_FALSE(startDevice(dev, "3.3", {{"1", false}}));
  tuya::sim::DeviceBehaviour silent;
  silent.silent = true;
  dev.SetBehaviour(silent);

  apitest::Conn client(server_->port());
  ASSERT_TRUE(client.ok());
  const std::string body = deviceBody("", "3.3");
  ASSERT_TRUE(client.SendRaw("POST /tuya/status HTTP/1.1\r\nHost: agent\r\nAuthorization: " + BearerToken() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body));
  ASSERT_TRUE(testutil::Eventually([&] { return dev.Received().size() == 1; }, 10s));
  EXPECT_TRUE(testutil::Eventually([] { return loop::PoolStats().pool_busy == 0; }, 10s))
      << "a pool thread waits for the device";
  Reply health = call("GET", "/tuya/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(clock.Pending(), 1u);  // the session's deadline

  client.Close();
  EXPECT_TRUE(dev.WaitConnectionsEnded(1, 10s));
  EXPECT_TRUE(testutil::Eventually([&] { return clock.Pending() == 0; }, 10s));
  session_time_ = nullptr;
}

// The same session answers 502 with the time-out once its deadline passes.
TEST_F(TuyaEndpointsTest, DeviceSessionDeadlineAnswers502) {
  ManualTime clock;
  session_time_ = &clock;
  cacheDeviceOnLoopback();
  tuya::sim::DeviceSimulator dev;
  ASSERT_FALSE(startDevice(dev, "3.4", {{"1", false}}));
  tuya::sim::DeviceBehaviour silent;
  silent.silent = true;
  dev.SetBehaviour(silent);
  std::optional<Reply> r;
  std::thread caller([&] { r = call("POST", "/tuya/command", deviceBody(R"(,"dps":{"1":true})", "3.4")); });
  ASSERT_TRUE(testutil::Eventually([&] { return dev.Received().size() == 3; }, 10s));
  clock.Advance(3s);
  caller.join();
  session_time_ = nullptr;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  const std::string peer = "tcp 127.0.0.1:" + std::to_string(dev.Port()) + ": i/o timeout";
  EXPECT_TRUE(r->body == errorBody("tuya_command_failed", "read " + peer) ||
              r->body == errorBody("tuya_command_failed", "write " + peer))
      << r->body;
}

TEST_F(TuyaEndpointsTest, DeviceFailuresAnswer502) {
  // Known through the neighbour table only: still reachable.
  setNeigh(std::string("127.0.0.1 dev lo lladdr ") + kMAC + " REACHABLE\n");
  tuya::sim::DeviceSimulator dev;
  ASSERT_FALSE(startDevice(dev, "3.5", {{"1", true}}));
  Reply r = call("POST", "/tuya/status", deviceBody("", "3.5"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(kLocalKey), std::string::npos);

  const std::string unknown = R"("mac":"aa:bb:cc:00:00:77","device_id":"d","local_key":"k")";
  tuya::sim::DeviceBehaviour corrupt;
  corrupt.corruptTrailer = true;
  tuya::sim::DeviceBehaviour bogusNegotiation;
  bogusNegotiation.negotiation = tuya::sim::DeviceBehaviour::Negotiation::WrongProof;
  // name, target, body, device behaviour, code, message (empty: any non-empty text)
  const std::vector<std::tuple<const char*, std::string, std::string, tuya::sim::DeviceBehaviour, std::string,
                               std::string>>
      cases = {
          {"unknown MAC, status", "/tuya/status", "{" + unknown + "}", {}, "tuya_status_failed",
           "device MAC not found in cache/ARP"},
          {"unknown MAC, command", "/tuya/command", "{" + unknown + R"(,"dps":{"1":true}})", {},
           "tuya_command_failed", "device MAC not found in cache/ARP"},
          {"corrupt reply, status", "/tuya/status", deviceBody("", "3.5"), corrupt, "tuya_status_failed", ""},
          {"bogus negotiation, command", "/tuya/command", deviceBody(R"(,"dps":{"1":false})", "3.5"),
           bogusNegotiation, "tuya_command_failed", ""},
      };
  for (const auto& [name, target, body, behaviour, code, message] : cases) {
    dev.SetBehaviour(behaviour);
    r = call("POST", target, body);
    EXPECT_EQ(r.status, 502) << name;
    auto j = parseOrdered(r.body);
    EXPECT_EQ(j["error"]["code"], code) << name;
    if (!message.empty()) EXPECT_EQ(j["error"]["message"], message) << name;
    else EXPECT_FALSE(j["error"]["message"].get<std::string>().empty()) << name;
    EXPECT_EQ(r.body.find(kLocalKey), std::string::npos) << name;
  }
  EXPECT_EQ(dev.DPS()["1"], true);  // the failed command changed nothing
}

TEST(TuyaModule, RoutesInTableOrderAndTheirModes) {
  auto m = NewTuyaModule(nullptr);
  std::vector<std::string> paths, on_loop;
  for (const auto& rt : m->Routes()) {
    paths.push_back(rt.path);
    if (rt.mode.on_loop) on_loop.push_back(rt.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/tuya/health", "/tuya/scan", "/tuya/scan/status", "/tuya/devices",
                                             "/tuya/refresh", "/tuya/status", "/tuya/command", "/tuya/cloud/sync",
                                             "/tuya/cloud/validate", "/tuya/sync"}));
  // Files, discovery windows and devices are waited for on the pool; the rest never waits (the
  // cloud routes answer once the cloud has, the queued cloud request at once).
  EXPECT_EQ(on_loop, (std::vector<std::string>{"/tuya/health", "/tuya/scan", "/tuya/scan/status", "/tuya/cloud/sync",
                                               "/tuya/cloud/validate", "/tuya/sync"}));
  EXPECT_EQ(m->Busy(), std::nullopt);
}

TEST(TuyaQueryValue, FirstDecodedValue) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
  } cases[] = {
      {"refresh=1", "refresh", "1"},   {"a=1&refresh=%31", "refresh", "1"}, {"refresh", "refresh", ""},
      {"refresh=1+2", "refresh", "1 2"}, {"refresh=%zz&refresh=1", "refresh", "1"},
      {"refresh=1;x=2", "refresh", ""}, {"re%66resh=1", "refresh", "1"},   {"", "refresh", ""},
      {"refresh=%", "refresh", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
}

}  // namespace
}  // namespace kavro::tuya
