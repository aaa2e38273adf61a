// The agent with its failover engine on, end to end, in network namespaces the test builds: a
// router with two WAN links to two gateway namespaces, real `ip route` and `ping -I`, the
// agent confined to a mount namespace of its own (stand-ins for uci, conntrack, service, pidof,
// kill, ubus and /sbin/reboot; /etc and /tmp as overlays whose changes land in the test's
// directory).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "tests/testutil/agent_output.h"
#include "tests/testutil/stop_process.h"
#include "tests/testutil/test_binary.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/run_tool.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kPrefix = "kvfo-";

bool cmd(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto r = testutil::CombinedOutput(Background(), argv);
  if (out) *out = r ? *r : r.error().text();
  return r.ok();
}

bool eventually(const std::function<bool()>& pred, Duration limit = 30s) { return testutil::Eventually(pred, limit, 50ms); }

std::string tools() { return KAVRO_FAILOVER_TOOLS; }

// The topology's namespaces, gone with the object (or when a later run finds them orphaned).
class Topology {
 public:
  Topology() {
    removeOrphans();
    static int n = 0;
    name_ = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(n++);
    ok_ = cmd({tools() + "/topology", "up", name_}, &error_);
  }
  ~Topology() { cmd({tools() + "/topology", "down", name_}); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string ns(const std::string& which) const { return name_ + "-" + which; }

  // Default routes of the router: "gateway dev metric" each.
  std::vector<std::string> Routes() const {
    std::string out;
    if (!cmd({"ip", "-n", ns("r"), "-j", "route", "show", "default"}, &out)) return {};
    auto j = json::Parse(out);
    std::vector<std::string> routes;
    if (!j || !j->is_array()) return routes;
    for (const auto& r : *j)
      routes.push_back(json::GetString(r, "gateway").value_or("") + " " + json::GetString(r, "dev").value_or("") +
                       " " + std::to_string(json::GetInt(r, "metric").value_or(0)));
    return routes;
  }
  bool HasRoute(const std::string& want) const {
    auto r = Routes();
    return std::find(r.begin(), r.end(), want) != r.end();
  }

 private:
  static void removeOrphans() {
    std::string out;
    if (!cmd({"ip", "netns", "list"}, &out)) return;
    for (const auto& line : text::Split(out, '\n')) {
      auto f = text::Fields(line);
      if (f.empty() || !text::HasPrefix(f[0], kPrefix)) continue;
      auto rest = f[0].substr(std::string_view(kPrefix).size());
      auto pid = text::ParseInt(rest.substr(0, rest.find('-')));
      if (pid && *pid != ::getpid() && ::kill(static_cast<pid_t>(*pid), 0) != 0) cmd({"ip", "netns", "del", f[0]});
    }
  }
  std::string name_, error_;
  bool ok_ = false;
};

// The agent running in the router namespace, its output collected as it comes.
class Agent {
 public:
  Agent(const Topology& topo, const std::string& work) {
    process::Command c;
    c.argv = {"ip", "netns", "exec", topo.ns("r"), "unshare", "-m", "--propagation", "private",
              tools() + "/confine", work, testutil::TestBinary("kavro-agent"), "--socket-url", "", "--api-addr",
              "127.0.0.1:0"};
    c.output = process::Output::Combined;
    c.env = {"KAVRO_AGENT_STATE_FILE=" + work + "/token.json"};
    c.dir = work;
    auto p = process::Start(Background(), c);
    if (!p) {
      error_ = p.error().text();
      return;
    }
    proc_ = std::move(*p);
    out_ = std::make_unique<testutil::AgentOutput>(proc_->stdout_fd());
  }
  ~Agent() {
    if (proc_) Stop();
  }
  bool started() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }
  std::string Out() const { return out_ ? out_->Text() : ended_out_ + error_; }
  bool WaitFor(const std::string& needle, size_t count = 1, Duration limit = 30s) const {
    return eventually([&] { return Count(needle) >= count; }, limit);
  }
  size_t Count(const std::string& needle) const {
    std::string o = Out();
    size_t n = 0;
    for (size_t at = o.find(needle); at != std::string::npos; at = o.find(needle, at + 1)) ++n;
    return n;
  }
  void Signal(int sig) { ::kill(proc_->pid(), sig); }
  // SIGTERM and the exit status; an agent that has not ended 20 s later is killed (and fails).
  int Stop() {
    int code = testutil::StopWithin(*proc_, 20s);
    ended_out_ = out_->Finish();
    out_.reset();
    proc_.reset();
    return code;
  }

 private:
  std::unique_ptr<process::Process> proc_;
  std::unique_ptr<testutil::AgentOutput> out_;
  std::string ended_out_;  // all of the output, once the agent has ended  // reads proc_'s output: goes first
  std::string error_;
};

class FailoverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    topo_ = std::make_unique<Topology>();
    if (!topo_->ok()) GTEST_SKIP() << "network namespaces not permitted: " << topo_->error();
    std::string tmpl = std::string(std::getenv("KAVRO_TEST_BIN_DIR") ? std::getenv("KAVRO_TEST_BIN_DIR") : "/tmp") +
                       "/failover-netns-XXXXXX";
    work_ = ::mkdtemp(tmpl.data());
    stdfs::create_directories(work_ + "/uci");
    // UCI names a port for wanb; netifd (ubus) knows its layer-3 device.
    write("uci/network",
          "network.lan=interface\nnetwork.lan.device='br-lan'\n"
          "network.wan=interface\nnetwork.wan.device='wan1'\nnetwork.wan.proto='dhcp'\nnetwork.wan.metric='10'\n"
          "network.wan.dns='192.0.2.53'\n"
          "network.wanb=interface\nnetwork.wanb.device='eth9'\nnetwork.wanb.proto='dhcp'\nnetwork.wanb.metric='20'\n"
          "network.wanb.dns='198.51.100.53' '198.51.100.54'\n");
    write("ubus-dump", R"({"interface":[{"interface":"wanb","up":true,"l3_device":"wan2","device":"eth9"}]})");
    agentPackage(1);
    write("hook.sh", "#!/bin/sh\necho \"$ACTION $INTERFACE $DEVICE\" >> " + work_ + "/hook.log\n");
  }
  void TearDown() override {
    agent_.reset();
    topo_.reset();
    if (!work_.empty()) {
      std::error_code ec;
      stdfs::remove_all(work_, ec);
    }
  }
  void agentPackage(int interval) {
    write("uci/kavro-agent",
          "kavro-agent.main=agent\nkavro-agent.main.failover_enabled='1'\n"
          "kavro-agent.main.failover_check_interval='" + std::to_string(interval) + "'\n"
          "kavro-agent.main.failover_down_threshold='2'\nkavro-agent.main.failover_up_threshold='2'\n"
          "kavro-agent.main.failover_startup_delay='0'\nkavro-agent.main.failover_ping_timeout='1'\n"
          "kavro-agent.main.failover_ping_targets='198.18.0.1'\n"
          "kavro-agent.main.safety_reboot_enabled='1'\nkavro-agent.main.safety_reboot_offline_threshold='600'\n"
          "kavro-agent.main.failover_user_script='" + work_ + "/hook.sh'\n");
  }
  void write(const std::string& rel, const std::string& data) {
    std::string path = work_ + "/" + rel;
    std::ofstream(path) << data;
  }
  std::string read(const std::string& rel) const {
    auto r = fs::ReadFile(work_ + "/" + rel);
    return r ? *r : "";
  }
  void startAgent() {
    agent_ = std::make_unique<Agent>(*topo_, work_);
    ASSERT_TRUE(agent_->started()) << agent_->error();
    ASSERT_TRUE(agent_->WaitFor("msg=\"Failover engine starting\"")) << agent_->Out();
  }
  // The files the agent wrote, as the overlays kept them.
  std::string dnsFile() const { return read("tmp-upper/resolv.conf.d/resolv.conf.auto"); }
  json::Json state() const {
    auto j = json::Parse(read("etc-upper/kavro-agent/failover.json"));
    return j ? *j : json::Json();
  }

  std::unique_ptr<Topology> topo_;
  std::unique_ptr<Agent> agent_;
  std::string work_;
};

TEST_F(FailoverNetns, PrimaryCutAndRestored) {
  startAgent();
  EXPECT_NE(agent_->Out().find("interfaces=2"), std::string::npos) << agent_->Out();
  ASSERT_TRUE(eventually([&] { return state().contains("interfaces"); })) << agent_->Out();
  EXPECT_EQ(state()["interfaces"]["wanb"]["online"], true);
  // The DNS file is written after the state file, in a later step.
  EXPECT_TRUE(eventually([&] {
    return dnsFile() ==
           "# Auto-generated by kavro-agent failover\nnameserver 192.0.2.53\nnameserver 198.51.100.53\n"
           "nameserver 198.51.100.54\n";
  })) << dnsFile();
  // The agent made the state directory in its overlay; the machine's /etc was not touched.
  struct stat st {};
  ASSERT_EQ(::stat((work_ + "/etc-upper/kavro-agent").c_str(), &st), 0);

  // Cut the primary at its gateway: the router's side loses its carrier.
  ASSERT_TRUE(cmd({"ip", "-n", topo_->ns("g1"), "link", "set", "g1", "down"}));
  ASSERT_TRUE(eventually([&] { return !topo_->HasRoute("10.251.1.1 wan1 10"); })) << agent_->Out();
  EXPECT_TRUE(topo_->HasRoute("10.251.2.1 wan2 20"));
  ASSERT_TRUE(eventually([&] {
    return dnsFile() == "# Auto-generated by kavro-agent failover\nnameserver 198.51.100.53\nnameserver 198.51.100.54\n";
  })) << dnsFile();
  ASSERT_TRUE(eventually([&] { return read("calls.log").find("conntrack -F") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return read("hook.log").find("disconnected wan wan1\n") != std::string::npos; }))
      << read("hook.log");
  EXPECT_NE(read("hook.log").find("disconnecting wan wan1\n"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return state()["interfaces"]["wan"]["online"] == false; }));
  EXPECT_EQ(state()["interfaces"]["wan"]["gateway"], "10.251.1.1");
  EXPECT_EQ(state()["interfaces"]["wan"]["device"], "wan1");

  // Restored: the route comes back.
  ASSERT_TRUE(cmd({"ip", "-n", topo_->ns("g1"), "link", "set", "g1", "up"}));
  ASSERT_TRUE(eventually([&] { return topo_->HasRoute("10.251.1.1 wan1 10"); })) << agent_->Out();
  ASSERT_TRUE(eventually([&] { return read("hook.log").find("connected wan wan1\n") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return state()["interfaces"]["wan"]["online"] == true; }));
  EXPECT_FALSE(state()["interfaces"]["wan"].contains("gateway"));
  EXPECT_EQ(read("calls.log").find("reboot"), std::string::npos);

  EXPECT_EQ(agent_->Stop(), 0);
  EXPECT_EQ(agent_->Count("msg=\"Failover engine stopped\""), 1u);
}

TEST_F(FailoverNetns, HangUpReloadsTheConfiguration) {
  startAgent();
  EXPECT_NE(agent_->Out().find("check_interval=1s"), std::string::npos);
  // The first engine has found its WANs before the reload.
  ASSERT_TRUE(agent_->WaitFor("msg=\"Interface connected at startup\"", 2)) << agent_->Out();
  agentPackage(2);
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitFor("msg=\"Failover engine starting\"", 2)) << agent_->Out();
  std::string out = agent_->Out();
  size_t hup = out.find("msg=\"SIGHUP received, reloading configuration\"");
  size_t stopped = out.find("msg=\"Failover engine stopped\"");
  size_t reload = out.find("msg=\"config reload\"");
  size_t second = out.rfind("msg=\"Failover engine starting\"");
  ASSERT_NE(hup, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_NE(reload, std::string::npos) << out;
  EXPECT_LT(hup, stopped);
  EXPECT_LT(stopped, reload);
  EXPECT_LT(reload, second);
  EXPECT_NE(out.find("check_interval=2s", reload), std::string::npos) << out;
  EXPECT_EQ(agent_->Stop(), 0);
  EXPECT_EQ(agent_->Count("msg=\"Failover engine stopped\""), 2u);
}

}  // namespace
}  // namespace kavro
