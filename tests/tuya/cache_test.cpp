// The device inventory: data paths, cache.json and devices.json, address resolution, scans
// that rewrite the cache and refreshes that move cached devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "systools/systools.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/tool_runner.h"
#include "tests/tuya/scripted_udp.h"
#include "tuya/cache.h"
#include "tuya/crypto.h"
#include "tuya/frame.h"
#include "tuya/scan.h"
#include "tests/testutil/run_tool.h"

namespace kavro::tuya {
namespace {

using namespace std::chrono_literals;

// A fresh data directory through the environment, and stand-ins for `ip`.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavro-tuya-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/nested/tuya";  // created on the first save
    ::setenv("KAVRO_AGENT_TUYA_DATA_DIR", ("  " + dir_ + " ").c_str(), 1);
    InitTuyaDataPaths();
    savedRunner_ = systools::Runner();
    systools::Runner() = testutil::AnswerAtOnce([this](const Ctx&, const std::vector<std::string>& argv, bool, std::string* out) {
      std::lock_guard<std::mutex> l(mu_);
      if (argv == std::vector<std::string>{"ip", "neigh"}) {
        if (neighFails_) return Error::New("exit status 1");
        *out = neigh_;
        return Error();
      }
      if (argv == std::vector<std::string>{"ip", "-j", "addr", "show"}) {
        *out = addrs_;
        return addrFails_ ? Error::New("exit status 1") : Error();
      }
      return Error::New("unexpected tool call");
    });
  }
  void TearDown() override {
    systools::Runner() = savedRunner_;
    ::unsetenv("KAVRO_AGENT_TUYA_DATA_DIR");
    InitTuyaDataPaths();
    testutil::Output(Background(), {"rm", "-rf", root_});
  }
  void setNeigh(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    neigh_ = std::move(s);
  }
  void writeData(const std::string& name, const std::string& content) {
    ASSERT_FALSE(fs::MkdirAll(dir_, 0755));
    ASSERT_FALSE(fs::WriteFile(dir_ + "/" + name, content, 0600));
  }

  std::string root_, dir_;
  std::mutex mu_;
  std::string neigh_;
  std::string addrs_ = R"([{"ifname":"br-lan","flags":["BROADCAST","UP","LOWER_UP"],
                           "addr_info":[{"family":"inet","local":"192.168.1.1","prefixlen":24}]}])";
  bool neighFails_ = false, addrFails_ = false;
  systools::RunFn savedRunner_;
};

TEST_F(Inventory, DataPaths) {
  EXPECT_EQ(tuyaDataDir(), dir_);
  EXPECT_EQ(deviceCachePath(), dir_ + "/cache.json");
  EXPECT_EQ(cloudDevicesPath(), dir_ + "/devices.json");
  EXPECT_EQ(tuyaDataPath("tinytuya.json"), dir_ + "/tinytuya.json");
  // Fixed at start: a later change of the environment does not move them until re-initialised.
  ::setenv("KAVRO_AGENT_TUYA_DATA_DIR", "/elsewhere", 1);
  EXPECT_EQ(deviceCachePath(), dir_ + "/cache.json");
  ::setenv("KAVRO_AGENT_TUYA_DATA_DIR", "   ", 1);
  EXPECT_EQ(tuyaDataDir(), "/var/lib/kavro-agent/tuya");
  InitTuyaDataPaths();
  EXPECT_EQ(deviceCachePath(), "/var/lib/kavro-agent/tuya/cache.json");
}

TEST_F(Inventory, LoadCacheForms) {
  auto missing = LoadDeviceCache();
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_EQ(missing->UpdatedAt, 0);
  EXPECT_EQ(missing->TTLSec, 21600);
  EXPECT_TRUE(missing->Devices.empty());

  struct Case {
    std::string name, content;
    bool ok;
    int ttl;
    size_t devices;
  } cases[] = {
      {"ttl 0", R"({"updated_at":5,"ttl_sec":0,"devices":{"aa:bb:cc:dd:ee:ff":{"ip":"192.168.1.5"}}})", true, 21600, 1},
      {"negative ttl", R"({"ttl_sec":-3})", true, 21600, 0},
      {"null devices", R"({"updated_at":1,"ttl_sec":60,"devices":null})", true, 60, 0},
      {"not json", "{{{", false, 0, 0},
      {"array", "[]", false, 0, 0},
      {"devices not an object", R"({"devices":[1]})", false, 0, 0},
      {"record not an object", R"({"devices":{"aa:bb":"192.168.1.5"}})", false, 0, 0},
      {"ttl not a number", R"({"ttl_sec":"60"})", false, 0, 0},
      {"updated_at fractional", R"({"updated_at":1.5})", false, 0, 0},
  };
  for (const auto& c : cases) {
    writeData("cache.json", c.content);
    auto got = LoadDeviceCache();
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(got->TTLSec, c.ttl) << c.name;
    EXPECT_EQ(got->Devices.size(), c.devices) << c.name;
  }
}

TEST_F(Inventory, SaveWritesSortedIndentedPrivateFile) {
  DeviceCache c;
  c.TTLSec = 0;
  c.Devices = json::Json{{"aa:bb:cc:dd:ee:ff", {{"tuya_local_key", "k<&>"}, {"ip", "192.168.1.5"}, {"iface", "br-lan"}}}};
  ASSERT_FALSE(SaveDeviceCache(c));
  auto data = fs::ReadFile(dir_ + "/cache.json");
  ASSERT_TRUE(data.ok());
  auto loaded = LoadDeviceCache();
  ASSERT_TRUE(loaded.ok());
  EXPECT_GT(loaded->UpdatedAt, 1700000000);  // 0 became now
  EXPECT_EQ(*data, "{\n"
                   "  \"devices\": {\n"
                   "    \"aa:bb:cc:dd:ee:ff\": {\n"
                   "      \"iface\": \"br-lan\",\n"
                   "      \"ip\": \"192.168.1.5\",\n"
                   "      \"tuya_local_key\": \"k\\u003c\\u0026\\u003e\"\n"
                   "    }\n"
                   "  },\n"
                   "  \"ttl_sec\": 21600,\n"
                   "  \"updated_at\": " +
                       std::to_string(loaded->UpdatedAt) + "\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(fs::Exists(dir_ + "/cache.json.tmp"));
}

TEST_F(Inventory, SaveFailsWhenDirectoryCannotBeMade) {
  ASSERT_FALSE(fs::MkdirAll(root_ + "/nested", 0755));
  ASSERT_FALSE(fs::WriteFile(root_ + "/nested/tuya", "a file in the way", 0644));
  EXPECT_TRUE(SaveDeviceCache(DeviceCache{}));
}

TEST_F(Inventory, CloudDevicesByID) {
  auto missing = LoadCloudDevicesByID();
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  writeData("devices.json", R"([
    {"id": "bf01", "name": "first"},
    {"id": 1234567, "name": "numeric id"},
    {"id": null, "name": "null id"},
    {"name": "no id"},
    {"id": "", "name": "empty id"},
    {"id": " padded ", "name": "kept as is"},
    {"id": "bf01", "name": "second"}
  ])");
  auto got = LoadCloudDevicesByID();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("bf01")["name"], "second");  // a later object replaces an earlier one
  EXPECT_EQ(got->at("1.234567e+06")["name"], "numeric id");
  EXPECT_EQ(got->at(" padded ")["name"], "kept as is");

  for (std::string bad : {"{\"id\":\"x\"}", "[1,2]", "[{\"id\":\"x\"}, \"y\"]", "not json"}) {
    writeData("devices.json", bad);
    EXPECT_FALSE(LoadCloudDevicesByID().ok()) << bad;
  }
}

std::string resolve(const std::string& mac) {
  return testutil::Await<std::string>([&](std::function<void(std::string)> done) { ResolveDeviceIP(mac, Background(), done); });
}

// The neighbour table as the tool stand-in has it now.
ARPTable neighbours() {
  return testutil::Await<ARPTable>([](std::function<void(ARPTable)> done) { ReadARPTable(Background(), done); });
}

Result<CacheSnapshot> refresh(const std::vector<std::string>& macs) { return RefreshCachedDevices(macs, neighbours()); }

TEST_F(Inventory, ResolveDeviceIP) {
  setNeigh("192.168.1.40 dev br-lan lladdr aa:bb:cc:00:00:40 REACHABLE\n"
           "192.168.1.41 dev br-lan lladdr aa:bb:cc:00:00:41 REACHABLE\n");
  // No cache file: the neighbour table only.
  EXPECT_EQ(resolve("AA-BB-CC-00-00-40"), "192.168.1.40");
  EXPECT_EQ(resolve("aa:bb:cc:00:00:99"), "");

  writeData("cache.json", R"({"devices":{
    "aa:bb:cc:00:00:40": {"ip": "192.168.1.140"},
    "aa:bb:cc:00:00:41": {"ip": ""},
    "aa:bb:cc:00:00:42": {"ip": 7}}})");
  struct Case {
    std::string mac, want;
  } cases[] = {
      {"AABBCC000040", "192.168.1.140"},       // the cache first
      {"aa:bb:cc:00:00:41", "192.168.1.41"},   // empty cached ip: the neighbour table
      {"aa:bb:cc:00:00:42", ""},               // not a text, and unknown to the table
      {"aa:bb:cc:00:00:43", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.mac), c.want) << c.mac;

  writeData("cache.json", "garbage");  // a broken cache falls back to the table
  EXPECT_EQ(resolve("aa:bb:cc:00:00:40"), "192.168.1.40");
}

TEST_F(Inventory, RefreshMovesOnlyKnownDevices) {
  writeData("cache.json", R"({"updated_at": 100, "ttl_sec": 60, "devices": {
    "aa:bb:cc:00:00:01": {"ip": "192.168.1.10", "tuya_local_key": "k1"},
    "aa:bb:cc:00:00:02": {"ip": "192.168.1.20"}}})");
  setNeigh("192.168.1.11 dev br-lan lladdr AA:BB:CC:00:00:01 REACHABLE\n"
           "192.168.1.99 dev br-lan lladdr aa:bb:cc:00:00:09 REACHABLE\n");
  auto got = refresh({"AA-BB-CC-00-00-01", "aa:bb:cc:00:00:02", "aa:bb:cc:00:00:09"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_GT(got->updated_at, 100);
  EXPECT_EQ(got->ttl_sec, 60);
  EXPECT_EQ(got->devices["aa:bb:cc:00:00:01"]["ip"], "192.168.1.11");
  EXPECT_EQ(got->devices["aa:bb:cc:00:00:01"]["tuya_local_key"], "k1");
  EXPECT_EQ(got->devices["aa:bb:cc:00:00:02"]["ip"], "192.168.1.20");  // not in the table: kept
  EXPECT_FALSE(got->devices.contains("aa:bb:cc:00:00:09"));             // not cached: ignored
  auto saved = LoadDeviceCache();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Devices, got->devices);
  EXPECT_EQ(saved->UpdatedAt, got->updated_at);

  // A MAC that is not cached still rewrites the file with a new time.
  writeData("cache.json", R"({"updated_at": 100, "devices": {}})");
  auto again = refresh({"aa:bb:cc:00:00:77"});
  ASSERT_TRUE(again.ok());
  EXPECT_GT(LoadDeviceCache()->UpdatedAt, 100);

  writeData("cache.json", "{broken");
  EXPECT_FALSE(refresh({"aa:bb:cc:00:00:01"}).ok());
  EXPECT_EQ(*fs::ReadFile(dir_ + "/cache.json"), "{broken");  // a failed refresh writes nothing
}

// Feeds scripted announcements to a run without any socket, on a manual clock.
class ScriptedNet {
 public:
  struct Item {
    int port;
    std::string json;
    std::string src;
  };
  explicit ScriptedNet(std::vector<Item> items) : savedListen_(listenPacketHook()), savedDial_(dialUDPHook()) {
    auto conn = std::make_shared<conn_>(time, std::move(items));
    listenPacketHook() = [conn] { return conn; };
    dialUDPHook() = [](const std::string&, const UDPAddr&, const UDPAddr&) -> Result<std::unique_ptr<udpConn>> {
      return Error::New("dial: no network in this test");
    };
  }
  ~ScriptedNet() {
    listenPacketHook() = savedListen_;
    dialUDPHook() = savedDial_;
  }

  // One scan and save with its window moved through at once.
  Result<CacheSnapshot> Scan(DiscoveryRunOptions opts) {
    opts.time = &time;
    auto result = std::make_shared<std::promise<Result<CacheSnapshot>>>();
    auto got = result->get_future();
    ScanAndPersistDevicesWith(opts, [result](Result<CacheSnapshot> r) { result->set_value(std::move(r)); });
    tuyatest::SettleLoop();
    time.Advance(opts.window);
    if (got.wait_for(10s) != std::future_status::ready) return Error::New("the scan did not end");
    return got.get();
  }
  Result<CacheSnapshot> Scan(Duration window) {
    DiscoveryRunOptions opts;
    opts.window = window;
    return Scan(opts);
  }

  ManualTime time;

 private:
  class conn_ final : public packetConn {
   public:
    conn_(TimeSource& time, std::vector<Item> items) : time_(time), items_(std::move(items)) {}
    Result<std::unique_ptr<discoveryListener>> ListenUDP(const std::string&, const UDPAddr& local) override {
      std::deque<tuyatest::ScriptedDatagram> d;
      for (const auto& it : items_)
        if (it.port == local.port) d.push_back({Duration::zero(), it.json, UDPAddr{it.src, 6666}});
      return std::unique_ptr<discoveryListener>(new tuyatest::ScriptedListener(time_, std::move(d)));
    }

   private:
    TimeSource& time_;
    std::vector<Item> items_;
  };
  ListenPacketFn savedListen_;
  DialUDPFn savedDial_;
};

TEST_F(Inventory, ScanReplacesTheCacheWithDevicesThatHaveAMAC) {
  writeData("cache.json", R"({"devices": {"11:11:11:11:11:11": {"ip": "192.168.1.250"}}})");
  writeData("devices.json", R"([
    {"id": "cloud-mac", "name": "Lamp", "key": "lk-1", "mac": "AA-BB-CC-00-00-01", "product_name": "Bulb"},
    {"id": "arp-mac", "key": "lk-2", "mac": null},
    {"id": "null-name", "name": null}
  ])");
  setNeigh("192.168.1.20 dev br-lan lladdr aa:bb:cc:00:00:20 REACHABLE\n"
           "192.168.1.30 dev br-lan lladdr aa:bb:cc:00:00:30 REACHABLE\n"
           "10.50.0.5 dev eth1 lladdr aa:bb:cc:00:00:50 REACHABLE\n");
  ScriptedNet net({
      {6667, R"({"ip":"192.168.1.10","gwId":"cloud-mac","productKey":"pk1","version":"3.3"})", "192.168.1.10"},
      {6666, R"({"gwId":"arp-mac","productKey":"pk2","version":"3.4","name":"Heard name"})", "192.168.1.20"},
      {7000, R"({"ip":"192.168.1.30","gwId":"null-name","version":"3.5"})", "192.168.1.30"},
      {6666, R"({"ip":"10.50.0.5","gwId":"other-net","version":"3.3"})", "10.50.0.5"},
      {6666, R"({"ip":"192.168.1.99","gwId":"no-mac","version":"3.3"})", "192.168.1.99"},
  });
  DiscoveryRunOptions opts;
  opts.window = 700ms;
  auto got = net.Scan(opts);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->ttl_sec, 21600);
  json::Json want = {
      {"aa:bb:cc:00:00:01",
       {{"ip", "192.168.1.10"}, {"iface", "br-lan"}, {"subnet", "192.168.1.0/24"}, {"found_on_iface", "br-lan"},
        {"found_on_port", 6667}, {"discovery_source", "udp_broadcast"}, {"ports", {6666, 6667, 7000, 6668}},
        {"tuya_verified", true}, {"tuya_device_id", "cloud-mac"}, {"tuya_version", "3.3"},
        {"tuya_product_key", "pk1"}, {"tuya_name", "Lamp"}, {"mac", "aa:bb:cc:00:00:01"},
        {"tuya_local_key", "lk-1"}, {"tuya_product_name", "Bulb"}}},
      {"aa:bb:cc:00:00:20",
       {{"ip", "192.168.1.20"}, {"iface", "br-lan"}, {"subnet", "192.168.1.0/24"}, {"found_on_iface", "br-lan"},
        {"found_on_port", 6666}, {"discovery_source", "udp_broadcast"}, {"ports", {6666, 6667, 7000, 6668}},
        {"tuya_verified", true}, {"tuya_device_id", "arp-mac"}, {"tuya_version", "3.4"},
        {"tuya_product_key", "pk2"}, {"tuya_name", "Heard name"}, {"mac", "aa:bb:cc:00:00:20"},
        {"tuya_local_key", "lk-2"}}},
      {"aa:bb:cc:00:00:30",
       {{"ip", "192.168.1.30"}, {"iface", "br-lan"}, {"subnet", "192.168.1.0/24"}, {"found_on_iface", "br-lan"},
        {"found_on_port", 7000}, {"discovery_source", "udp_broadcast"}, {"ports", {6666, 6667, 7000, 6668}},
        {"tuya_verified", true}, {"tuya_device_id", "null-name"}, {"tuya_version", "3.5"},
        {"tuya_product_key", ""}, {"tuya_name", nullptr}, {"mac", "aa:bb:cc:00:00:30"}}},
      {"aa:bb:cc:00:00:50",
       {{"ip", "10.50.0.5"}, {"iface", ""}, {"subnet", ""}, {"found_on_iface", ""}, {"found_on_port", 6666},
        {"discovery_source", "udp_broadcast"}, {"ports", {6666, 6667, 7000, 6668}}, {"tuya_verified", true},
        {"tuya_device_id", "other-net"}, {"tuya_version", "3.3"}, {"tuya_product_key", ""},
        {"mac", "aa:bb:cc:00:00:50"}}},
  };
  EXPECT_EQ(got->devices, want) << got->devices.dump(2);
  auto saved = LoadDeviceCache();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->Devices, want);  // the old entry is gone, the MAC-less device never cached
  EXPECT_EQ(saved->UpdatedAt, got->updated_at);
}

TEST_F(Inventory, ScanFailures) {
  {
    addrFails_ = true;
    ScriptedNet net({});
    auto got = net.Scan(300ms);
    ASSERT_FALSE(got.ok());
    addrFails_ = false;
  }
  {
    writeData("devices.json", "{not an array");
    ScriptedNet net({});
    EXPECT_FALSE(net.Scan(300ms).ok());
    ASSERT_FALSE(fs::Remove(dir_ + "/devices.json"));
  }
  {
    // Nothing heard and every request failed: the request error, and the cache is untouched.
    writeData("cache.json", R"({"devices": {"11:11:11:11:11:11": {"ip": "192.168.1.250"}}})");
    ScriptedNet net({});
    auto got = net.Scan(300ms);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "dial: no network in this test");
    EXPECT_EQ(LoadDeviceCache()->Devices.size(), 1u);
  }
}

TEST_F(Inventory, ConcurrentWritersNeverInterleave) {
  writeData("cache.json", R"({"devices": {"aa:bb:cc:00:00:01": {"ip": "192.168.1.10"}}})");
  setNeigh("192.168.1.11 dev br-lan lladdr aa:bb:cc:00:00:01 REACHABLE\n");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (t % 2 == 0) {
          if (!refresh({"aa:bb:cc:00:00:01"}).ok()) ++failures;
        } else {
          DeviceCache c;
          c.Devices = json::Json{{"aa:bb:cc:00:00:01", {{"ip", "192.168.1.12"}, {"pad", std::string(4000, 'x')}}}};
          if (SaveDeviceCache(c)) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto final = LoadDeviceCache();
  ASSERT_TRUE(final.ok()) << final.error().text();
  EXPECT_TRUE(final->Devices.contains("aa:bb:cc:00:00:01"));
  EXPECT_FALSE(fs::Exists(dir_ + "/cache.json.tmp"));
}

}  // namespace
}  // namespace kavro::tuya
