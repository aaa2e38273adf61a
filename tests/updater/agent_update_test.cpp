// The whole road of an update with real agent processes: an offer pushed through the panel
// stand-in waits while a scan runs, is downloaded from a package server on loopback, verified,
// and handed to the detached helper, which runs against the opkg and init-script stand-ins;
// then the agent that "opkg" unpacked from the package (the same agent built with the next
// version) starts in place of the first and reports "updated" once its link is up.
//
// Each agent runs confined (tests/tools/updater/confine): in a mount namespace of its own with
// /tmp and /etc as overlays whose changes land in the test's directory, so the fixed paths of
// the update (/tmp/kavro-agent-update-*, /etc/init.d/kavro-agent) are the test's, never the
// machine's. The test's directory itself must lie outside both, or the agent's own writes to it
// would land in the overlay instead. Skipped where mount namespaces or overlays are not
// permitted.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "http/server.h"
#include "tests/testutil/agent_output.h"
#include "tests/testutil/stop_process.h"
#include "tests/testutil/test_binary.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/testutil/eventually.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kOldVersion = "1.0.0-1";
constexpr const char* kNextVersion = "1.0.0-2";

std::string tools() { return KAVRO_UPDATER_TOOLS; }

// Where the test's work folder goes: beside the test binaries, unless the build lies under /tmp
// or /etc (a clone in /tmp), where the confinement would hide the agent's writes to it; then in
// /var/tmp. Empty when neither lies outside.
std::string workParent() {
  for (const std::string& dir : {testutil::TestBinary(""), std::string("/var/tmp")}) {
    std::error_code ec;
    std::string real = stdfs::canonical(dir, ec).string();
    if (ec || real.empty()) continue;
    if (real == "/tmp" || real == "/etc" || text::HasPrefix(real, "/tmp/") || text::HasPrefix(real, "/etc/")) continue;
    return real;
  }
  return "";
}

bool eventually(const std::function<bool()>& pred, Duration limit = 30s) { return testutil::Eventually(pred, limit, 50ms); }

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// One confined agent process.
class ConfinedAgent {
 public:
  ConfinedAgent(const std::string& binary, const std::string& work, const panelstandin::Standin& panel) {
    process::Command c;
    c.argv = {"unshare", "-m", "--propagation", "private", tools() + "/confine", work, binary,
              "--socket-url", panel.URL(), "--api-addr", "127.0.0.1:0"};
    c.output = process::Output::Combined;
    // The public-address look-up asks the stand-in's echo; a fallback to the default services
    // would meet a closed loopback port as its proxy. Loopback never goes through the proxy.
    c.env = {"KAVRO_AGENT_STATE_FILE=" + work + "/state.json", "NETINFO.PUBLIC_IP_URL=" + panel.EchoURL(),
             "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
             "https_proxy=http://127.0.0.1:9", "NO_PROXY=", "no_proxy="};
    c.dir = work;
    auto [ctx, kill] = WithTimeout(Background(), 240s);
    kill_ = kill;
    auto p = process::Start(ctx, c);
    if (!p) {
      error_ = p.error().text();
      return;
    }
    proc_ = std::move(*p);
    out_ = std::make_unique<testutil::AgentOutput>(proc_->stdout_fd());
  }
  ~ConfinedAgent() { Stop(); }
  bool started() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }
  std::string Out() const { return out_ ? out_->Text() : ended_out_ + error_; }
  uint16_t WaitAPIPort() { return out_ ? out_->WaitAPIPort(30s) : 0; }
  // SIGTERM and the exit code; killed when it has not ended 20 s later.
  int Stop() {
    if (!proc_) return -1;
    int code = testutil::StopWithin(*proc_, 20s);
    ended_out_ = out_->Finish();
    out_.reset();
    proc_.reset();
    kill_();
    return code;
  }

 private:
  std::unique_ptr<process::Process> proc_;
  std::unique_ptr<testutil::AgentOutput> out_;
  std::string ended_out_;  // all of the output, once the agent has ended
  CancelFn kill_;  // releases the process's overall deadline
  std::string error_;
};

// Serves the package (the next agent's executable) on loopback.
class PackageServer {
 public:
  explicit PackageServer(std::string body) : body_(std::move(body)) {
    serve_ = [this](http::Request& r, http::ResponseWriter& w) {
      ++requests;
      if (r.path != "/kavro-agent.ipk") {
        w.WriteHeader(404);
        return;
      }
      w.WriteHeader(200);
      w.Write(body_);
    };
    http::Options opts;
    http_ = std::make_unique<http::Server>(
        "127.0.0.1:0", [this](const http::Request&) { return http::Dispatch{&serve_, true, false}; }, opts);
    EXPECT_FALSE(http_->Listen());
  }
  ~PackageServer() {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    http_->Shutdown(ctx);
    cancel();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(http_->Port()) + "/kavro-agent.ipk"; }
  std::atomic<int> requests{0};

 private:
  std::string body_;
  http::Handler serve_;
  std::unique_ptr<http::Server> http_;
};

class AgentUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    std::string parent = workParent();
    if (parent.empty()) GTEST_SKIP() << "no directory outside /tmp and /etc for the work folder";
    std::string tmpl = parent + "/kavro-agent-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    work_ = tmpl;
    std::string out;
    auto probe = process::CombinedOutput(
        Background(), {"unshare", "-m", "--propagation", "private", tools() + "/confine", work_ + "/probe", "true"});
    if (!probe) GTEST_SKIP() << "mount namespaces or overlays not permitted: " << probe.error().text();
  }
  void TearDown() override {
    if (!work_.empty()) {
      std::error_code ec;
      stdfs::remove_all(work_, ec);
    }
  }

  // The agent's update events seen by the panel, as "status:message:progress".
  std::vector<std::string> updateEvents(const panelstandin::Standin& panel, std::vector<json::Json>* raw = nullptr) {
    std::vector<std::string> out;
    for (const auto& f : panel.ClientEvents()) {
      if (!f.data.is_string()) continue;
      auto j = json::Parse(f.data.get<std::string>());
      if (!j || !text::HasPrefix(json::GetString(*j, "type").value_or(""), "kavro_agent.update.")) continue;
      out.push_back(json::GetString(*j, "status").value_or("") + ":" + json::GetString(*j, "message").value_or("") +
                    ":" + std::to_string(json::GetInt(*j, "progress_percent").value_or(-1)));
      if (raw) raw->push_back(*j);
    }
    return out;
  }
  bool sawEvent(const panelstandin::Standin& panel, const std::string& want) {
    auto evs = updateEvents(panel);
    return std::find(evs.begin(), evs.end(), want) != evs.end();
  }
  std::string calls() const {
    auto c = fs::ReadFile(work_ + "/calls.log");
    return c ? *c : "";
  }
  // The confined agent's /tmp, as the overlay left it.
  std::string tmp(const std::string& name) const { return work_ + "/tmp-upper/" + name; }

  std::string work_;
};

TEST_F(AgentUpdate, OfferInstalledByTheHelperAndReportedByTheRestartedAgent) {
  // The package: the next agent as usr/bin/kavro-agent in a gzip-compressed tar, as an .ipk's
  // data is.
  std::string stage = work_ + "/stage/usr/bin";
  ASSERT_FALSE(fs::MkdirAll(stage, 0755));
  ASSERT_TRUE(process::CombinedOutput(Background(), {"cp", testutil::TestBinary("kavro-agent-v2"), stage + "/kavro-agent"}));
  auto packed = process::CombinedOutput(
      Background(), {"tar", "-czf", work_ + "/package.ipk", "-C", work_ + "/stage", "usr/bin/kavro-agent"});
  ASSERT_TRUE(packed) << packed.error().text();
  auto next = fs::ReadFile(work_ + "/package.ipk", 64 << 20);
  ASSERT_TRUE(next) << next.error().text();
  PackageServer packages(*next);
  // The service restart returns only once the test has stopped the first agent, as procd's does.
  ASSERT_FALSE(fs::WriteFile(work_ + "/restart-hold", "", 0644));

  panelstandin::Options popts;
  popts.app_key = "TeluvantPanel";
  panelstandin::Standin panel(popts);
  ASSERT_FALSE(panel.Start());

  auto first = std::make_unique<ConfinedAgent>(testutil::TestBinary("kavro-agent-v1"), work_, panel);
  ASSERT_TRUE(first->started()) << first->error();
  uint16_t api = first->WaitAPIPort();
  ASSERT_NE(api, 0) << first->Out();
  auto state = fs::ReadFile(work_ + "/state.json");
  ASSERT_TRUE(state);
  std::string token(*json::GetString(*json::Parse(*state), "token"));
  const std::string channel = "agent." + token;
  ASSERT_TRUE(panel.WaitUntil(
      [&](const panelstandin::Standin& p) {
        for (const auto& f : p.Frames())
          if (f.event == "pusher:subscribe" && f.data.value("channel", "") == channel) return true;
        return false;
      },
      30s))
      << first->Out();
  std::this_thread::sleep_for(500ms);  // the subscription's confirmation reaches the agent

  json::Json offer = {{"type", "kavro_agent.update.offer"}, {"target_version", kNextVersion},
                      {"url", packages.URL()},              {"sha256", sha256Hex(*next)},
                      {"min_idle_seconds", 1},              {"rollout_id", "rollout-1"}};
  // Offers that are not installed: one for another agent (never reaches the manager), one for
  // the running version.
  json::Json foreign = offer;
  foreign["target_token"] = "agent-00000000000000000000000000000000";
  panel.Push(channel, "kavro_agent.update.offer", foreign);
  json::Json current = offer;
  current["target_version"] = std::string("v") + kOldVersion;
  panel.Push(channel, "kavro_agent.update.offer", current);
  ASSERT_TRUE(eventually([&] { return !updateEvents(panel).empty(); })) << first->Out();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(updateEvents(panel),
            std::vector<std::string>{"up_to_date:ignored update offer for current or older version:100"});

  // A network scan runs: the offer waits.
  std::string reply;
  auto scan = process::CombinedOutput(
      Background(), {"curl", "-s", "--noproxy", "*", "-X", "POST", "-H", "Authorization: Bearer " + token, "-d",
                     R"({"subnet":"192.0.2.0/30"})", "http://127.0.0.1:" + std::to_string(api) + "/scan"});
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_NE(scan->find("\"scan_id\""), std::string::npos) << *scan;
  ASSERT_TRUE(eventually([&] { return calls().find("nmap -sn") != std::string::npos; })) << first->Out();

  panel.Push(channel, "kavro_agent.update.offer", offer);
  ASSERT_TRUE(eventually([&] { return sawEvent(panel, "offered:waiting for idle: network scan running:0"); }))
      << first->Out();
  std::this_thread::sleep_for(7s);  // two ticks and more while busy
  EXPECT_EQ(packages.requests.load(), 0);
  EXPECT_FALSE(sawEvent(panel, "downloading:downloading update package:10"));

  // The scan ends; once idle long enough the package is downloaded and the helper takes over.
  ASSERT_FALSE(fs::WriteFile(work_ + "/scan-release", "", 0644));
  ASSERT_TRUE(eventually([&] { return calls().find("init restart") != std::string::npos; }, 60s))
      << calls() << "\n" << first->Out();
  EXPECT_EQ(packages.requests.load(), 1);
  std::vector<json::Json> raw;
  auto evs = updateEvents(panel, &raw);
  // In this order (a tick may add the helper's own report in between or after).
  const std::vector<std::string> road = {"downloading:downloading update package:10",
                                         "installing:installing update package:70",
                                         "installing:update helper started; waiting for package install:80"};
  size_t at = 0;
  for (size_t i = 0; i < evs.size() && at < road.size(); ++i) {
    if (evs[i] != road[at]) continue;
    if (at == road.size() - 1) {
      EXPECT_EQ(raw[i]["rollout_id"], "rollout-1");
      EXPECT_EQ(raw[i]["token"], token);
      EXPECT_EQ(raw[i]["agent_version"], kOldVersion);
    }
    ++at;
  }
  EXPECT_EQ(at, road.size()) << testing::PrintToString(evs) << "\n" << first->Out();

  // What the helper did: opkg installed the downloaded package, the service was restarted.
  auto status = fs::ReadFile(tmp("kavro-agent-update-status.json"));
  ASSERT_TRUE(status) << status.error().text();
  auto st = json::Parse(*status);
  ASSERT_TRUE(st) << *status;
  EXPECT_EQ(json::GetString(*st, "phase"), "restarting");
  std::string pkg = json::GetString(*st, "package_path").value_or("");
  EXPECT_TRUE(text::HasPrefix(pkg, "/tmp/kavro-agent-update-") && text::HasSuffix(pkg, ".ipk")) << pkg;
  EXPECT_EQ(calls().find("opkg install " + pkg + "\n") != std::string::npos, true) << calls();
  auto installed = fs::ReadFile(work_ + "/installed.ipk", 64 << 20);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed == *next) << "opkg got another file than the one served";
  const std::string installedAgent = work_ + "/root/usr/bin/kavro-agent";
  ASSERT_TRUE(fs::IsFile(installedAgent));
  EXPECT_TRUE(fs::Exists(tmp(pkg.substr(5))));
  EXPECT_TRUE(fs::Exists(tmp("kavro-agent-update.log")));

  // The service restart: the first agent ends, the installed one starts while the panel does not
  // confirm its connection yet.
  EXPECT_EQ(first->Stop(), 0);
  first.reset();
  ASSERT_FALSE(fs::WriteFile(work_ + "/restart-release", "", 0644));
  std::this_thread::sleep_for(500ms);  // the helper's last steps end with it
  size_t before = updateEvents(panel).size();
  panelstandin::Behaviour withhold;
  withhold.withhold_connection = true;
  panel.SetBehaviour(withhold);
  auto second = std::make_unique<ConfinedAgent>(installedAgent, work_, panel);
  ASSERT_TRUE(second->started()) << second->error();
  ASSERT_NE(second->WaitAPIPort(), 0) << second->Out();
  std::this_thread::sleep_for(4s);  // a tick or more without the link
  EXPECT_EQ(updateEvents(panel).size(), before);
  EXPECT_TRUE(fs::Exists(tmp("kavro-agent-update-status.json"))) << "the outcome must wait for the link";

  panel.SetBehaviour({});
  panel.DropAll();
  ASSERT_TRUE(eventually([&] { return sawEvent(panel, "updated:agent updated successfully:100"); }, 60s))
      << second->Out();
  raw.clear();
  updateEvents(panel, &raw);
  EXPECT_EQ(raw.back()["current_version"], kNextVersion);
  EXPECT_EQ(raw.back()["target_version"], kNextVersion);
  EXPECT_EQ(raw.back()["type"], "kavro_agent.update.completed");
  EXPECT_EQ(raw.back()["agent_version"], kNextVersion);
  EXPECT_FALSE(fs::Exists(tmp("kavro-agent-update-status.json")));
  EXPECT_FALSE(fs::Exists(tmp(pkg.substr(5))));
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(updateEvents(panel).size(), before + 1) << "reported once";
  EXPECT_EQ(second->Stop(), 0);
}

}  // namespace
}  // namespace kavro
