// Discovery end to end over a veth pair between two network namespaces made by the test: the
// simulator announces and answers in one, the agent's scan-and-persist runs in the other.
// Nothing leaves the namespaces; they are deleted after every test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/loop.h"
#include "core/process.h"
#include "core/text.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/run_tool.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

Error ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto out = testutil::CombinedOutput(Background(), args);
  if (!out) return Error::Wrap(text::Join(args, " "), out.error());
  return Error();
}

class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string id = std::to_string(::getpid());
    agentNs_ = "kvtl-a-" + id;
    deviceNs_ = "kvtl-d-" + id;
    if (Error e = ip({"netns", "add", agentNs_})) GTEST_SKIP() << "network namespaces not permitted: " << e.text();
    created_.push_back(agentNs_);
    ASSERT_FALSE(ip({"netns", "add", deviceNs_}));
    created_.push_back(deviceNs_);
    // The pair is made inside the agent's namespace with its peer in the device's: it never
    // exists in the machine's own namespace.
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"-n", agentNs_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", deviceNs_},
             {"-n", agentNs_, "addr", "add", "10.232.0.1/24", "dev", "veth0"},
             {"-n", deviceNs_, "addr", "add", "10.232.0.2/24", "dev", "veth1"},
             {"-n", agentNs_, "link", "set", "lo", "up"},
             {"-n", deviceNs_, "link", "set", "lo", "up"},
             {"-n", agentNs_, "link", "set", "veth0", "up"},
             {"-n", deviceNs_, "link", "set", "veth1", "up"}}) {
      Error e = ip(cmd);
      ASSERT_FALSE(e) << e.text();
    }
    // Wait for the carrier, which the interface filter requires.
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          auto out = testutil::Output(Background(), {"ip", "-n", agentNs_, "link", "show", "veth0"});
          return out && out->find("LOWER_UP") != std::string::npos;
        },
        2s, 20ms));
    char tmpl[] = "/tmp/kavro-tuya-netns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dataDir_ = dir_ + "/data";
    ASSERT_FALSE(fs::MkdirAll(dataDir_, 0755));
    // Cloud list: the lamp has a MAC there, the plug does not (the ARP fixture gives it).
    ASSERT_FALSE(fs::WriteFile(dataDir_ + "/devices.json", R"([
      {"id": "bf-lamp-01", "name": "Desk lamp", "key": "0123456789abcdef", "mac": "AA-BB-CC-00-00-01",
       "product_name": "Smart lamp"},
      {"id": "bf-plug-02", "name": "Plug", "key": "fedcba9876543210"}
    ])", 0600));
    ASSERT_FALSE(fs::WriteFile(dir_ + "/arp.txt",
                               "10.232.0.2 dev veth0 lladdr AA:BB:CC:00:02:01 REACHABLE\n"
                               "10.232.0.77 dev veth0 FAILED\n",
                               0644));
  }

  void TearDown() override {
    for (auto& c : cancels_) c();
    sims_.clear();
    for (const auto& ns : created_) ip({"netns", "del", ns});
    if (!dir_.empty()) testutil::Output(Background(), {"rm", "-rf", dir_});
  }

  // Starts the simulator in the device namespace and waits until its sockets are bound.
  void startSim(std::vector<std::string> args) {
    std::string log = dir_ + "/sim" + std::to_string(sims_.size()) + ".log";
    std::vector<std::string> argv = {"ip", "netns", "exec", deviceNs_, TUYA_SIM_DISCOVERY_PATH, "--log=" + log};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = WithCancel(Background());
    cancels_.push_back(cancel);
    process::Command cmd;
    cmd.argv = argv;
    cmd.output = process::Output::Null;
    auto p = process::Start(ctx, cmd);
    ASSERT_TRUE(p.ok()) << p.error().text();
    sims_.push_back(std::move(*p));
    logs_.push_back(log);
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto data = fs::ReadFile(log);
          return data && data->find("ready") != std::string::npos;
        },
        5s, 20ms))
        << "simulator did not start";
  }

  std::vector<std::string> probeArgv(int windowMs) {
    return {"ip", "netns", "exec", agentNs_, TUYA_DISCOVERY_PROBE_PATH, "--window-ms=" + std::to_string(windowMs),
            "--interval-ms=400", "--arp-fixture=" + dir_ + "/arp.txt"};
  }

  json::Json probe(int windowMs) {
    process::Command cmd;
    cmd.argv = probeArgv(windowMs);
    cmd.env = {"KAVRO_AGENT_TUYA_DATA_DIR=" + dataDir_};
    process::RunResult r;
    Error e = testutil::RunWait(Background(), cmd, &r);
    EXPECT_FALSE(e) << e.text();
    auto j = json::Parse(r.output);
    EXPECT_TRUE(j.ok()) << r.output;
    return j.ok() ? *j : json::Json();
  }

  std::string simLog(size_t i) { return fs::ReadFile(logs_.at(i)).value(); }

  std::string agentNs_, deviceNs_, dir_, dataDir_;
  std::vector<std::string> created_;
  std::vector<CancelFn> cancels_;
  std::vector<std::unique_ptr<process::Process>> sims_;
  std::vector<std::string> logs_;
};

const std::string kLamp =
    R"(--device={"gwId":"bf-lamp-01","ip":"10.232.0.2","productKey":"pkLamp","version":"3.3","active":2,"encrypt":true})";
const std::string kPlug = R"(--device={"gwId":"bf-plug-02","productKey":"pkPlug","version":"3.5"})";
// Not in the cloud list and not in the neighbour table: heard, but not cached.
const std::string kStranger = R"(--device={"gwId":"bf-unknown-03","ip":"10.232.0.9","version":"3.4"})";

TEST_F(DiscoveryNetns, BroadcastsAreMergedEnrichedAndCached) {
  startSim({"--broadcast=10.232.0.255", "--interval-ms=300", "--no-answer", kLamp, kPlug, kStranger});
  json::Json out = probe(1500);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  const json::Json& devices = out["devices"];
  ASSERT_EQ(devices.size(), 2u) << devices.dump();

  const json::Json& lamp = devices["aa:bb:cc:00:00:01"];
  EXPECT_EQ(lamp["ip"], "10.232.0.2");
  EXPECT_EQ(lamp["iface"], "veth0");
  EXPECT_EQ(lamp["found_on_iface"], "veth0");
  EXPECT_EQ(lamp["subnet"], "10.232.0.0/24");
  EXPECT_EQ(lamp["discovery_source"], "udp_broadcast");
  EXPECT_EQ(lamp["ports"], json::Json::array({6666, 6667, 7000, 6668}));
  EXPECT_EQ(lamp["tuya_verified"], true);
  EXPECT_EQ(lamp["tuya_device_id"], "bf-lamp-01");
  EXPECT_EQ(lamp["tuya_version"], "3.3");
  EXPECT_EQ(lamp["tuya_product_key"], "pkLamp");
  EXPECT_EQ(lamp["tuya_name"], "Desk lamp");
  EXPECT_EQ(lamp["tuya_local_key"], "0123456789abcdef");
  EXPECT_EQ(lamp["tuya_product_name"], "Smart lamp");
  EXPECT_EQ(lamp["mac"], "aa:bb:cc:00:00:01");
  int port = lamp["found_on_port"].get<int>();
  EXPECT_TRUE(port == 6666 || port == 6667 || port == 7000) << port;

  const json::Json& plug = devices["aa:bb:cc:00:02:01"];
  EXPECT_EQ(plug["ip"], "10.232.0.2");  // no "ip" in its broadcast: the sender's address
  EXPECT_EQ(plug["tuya_device_id"], "bf-plug-02");
  EXPECT_EQ(plug["tuya_version"], "3.5");
  EXPECT_EQ(plug["mac"], "aa:bb:cc:00:02:01");
  EXPECT_FALSE(plug.contains("tuya_product_name"));

  // The cache file holds exactly what was returned, sorted and indented, for our user only.
  std::string path = dataDir_ + "/cache.json";
  auto file = fs::ReadFile(path);
  ASSERT_TRUE(file.ok());
  json::Json want = {{"devices", devices}, {"ttl_sec", 21600}, {"updated_at", out["updated_at"]}};
  EXPECT_EQ(*file, json::Encode(want, {.indent = "  "}));
  EXPECT_EQ(file->substr(0, 16), "{\n  \"devices\": {");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every form went out over the wire.
  std::string log = simLog(0);
  for (const char* p : {"announce port=6666", "announce port=6667", "announce port=7000"})
    EXPECT_NE(log.find(p), std::string::npos) << p;
}

// A run is operations on the loop: while it listens on three ports and sends its requests, the
// process has its main thread (which stands where the agent's signal watcher does), the loop and
// at most the pool's threads, and no thread of the run's own.
TEST_F(DiscoveryNetns, RunsOnTheLoopWithoutThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime keeps a background thread of its own in the process";
#endif
  startSim({"--broadcast=10.232.0.255", "--interval-ms=100", kLamp, kPlug});
  json::Json out = probe(1500);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["devices"].size(), 2u) << out.dump();
  const size_t bound = 1 + 1 + loop::kPoolThreads;
  EXPECT_GE(out["threads_max"].get<size_t>(), 2u) << out.dump();  // the loop was counted
  EXPECT_LE(out["threads_max"].get<size_t>(), bound) << out.dump();
  EXPECT_EQ(out["threads_beyond_loop_and_pool"], 0) << out.dump();
  for (const auto& name : out["thread_names"]) {
    EXPECT_TRUE(name == "loop" || name == "pool") << "a thread of its own: " << name;
  }
}

TEST_F(DiscoveryNetns, EachDatagramFormIsHeardOnItsPort) {
  for (int port : {6666, 6667, 7000}) {
    startSim({"--broadcast=10.232.0.255", "--interval-ms=200", "--no-answer", "--ports=" + std::to_string(port), kLamp});
    json::Json out = probe(900);
    ASSERT_FALSE(out.contains("error")) << out.dump();
    ASSERT_TRUE(out["devices"].contains("aa:bb:cc:00:00:01")) << port << ": " << out.dump();
    EXPECT_EQ(out["devices"]["aa:bb:cc:00:00:01"]["found_on_port"], port);
    cancels_.back()();
    sims_.back()->Wait();
  }
}

TEST_F(DiscoveryNetns, RequestsOnEveryPortAreAnswered) {
  startSim({kLamp});  // silent until asked
  json::Json out = probe(1200);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  ASSERT_EQ(out["devices"].size(), 1u) << out.dump();
  EXPECT_EQ(out["devices"]["aa:bb:cc:00:00:01"]["tuya_device_id"], "bf-lamp-01");
  std::string log = simLog(0);
  for (const char* p : {"answer port=6666 to=10.232.0.1", "answer port=6667 to=10.232.0.1",
                        "answer port=7000 to=10.232.0.1"})
    EXPECT_NE(log.find(p), std::string::npos) << p << "\n" << log;
}

TEST_F(DiscoveryNetns, SecondRunCannotOpenThePorts) {
  startSim({"--broadcast=10.232.0.255", "--interval-ms=200", "--no-answer", kLamp});
  auto [ctx, cancel] = WithCancel(Background());
  process::Command first;
  first.argv = probeArgv(2500);
  first.env = {"KAVRO_AGENT_TUYA_DATA_DIR=" + dataDir_};
  auto running = process::Start(ctx, first);
  ASSERT_TRUE(running.ok());
  // The first run's ports are bound when its namespace shows them; nothing else says so.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto out = testutil::Output(Background(), {"ip", "netns", "exec", agentNs_, "ss", "-Hlun", "sport", "= :7000"});
        return out && out->find(":7000") != std::string::npos;
      },
      5s, 20ms));
  json::Json second = probe(500);
  std::string firstOut;
  char buf[4096];
  for (ssize_t n; (n = ::read((*running)->stdout_fd(), buf, sizeof buf)) > 0;) firstOut.append(buf, n);
  EXPECT_FALSE((*running)->Wait());
  cancel();
  ASSERT_TRUE(second.contains("error")) << second.dump();
  EXPECT_NE(second["error"].get<std::string>().find("address already in use"), std::string::npos) << second.dump();
  auto j = json::Parse(firstOut);
  ASSERT_TRUE(j.ok()) << firstOut;
  EXPECT_EQ((*j)["devices"].size(), 1u) << firstOut;
}

}  // namespace
}  // namespace kavro
