// The whole road of an update with real agent processes: an offer pushed through the panel
// stand-in waits while a scan runs, is downloaded from a package server on loopback, verified,
// and handed to the detached helper, which runs against the opkg and init-script stand-ins;
// then the agent that "opkg" unpacked from the package (the same agent built with the next
// version) starts in place of the first and reports "updated" once its link is up.
//
// An update whose new version does not come back (it exits at once, or never reaches the panel)
// is rolled back by the helper, and the restored agent reports it.
//
// Each agent runs confined (tests/tools/updater/confine): in a mount namespace of its own with
// /tmp, /etc and /usr as overlays whose changes land in the test's directory, so the fixed paths
// of the update (/tmp/kavro-agent-update-*, /etc/init.d/kavro-agent, /usr/lib/opkg) are the
// test's, never the machine's. The test's directory itself must lie outside all three, or the
// agent's own writes to it would land in an overlay instead. Skipped where mount namespaces or overlays are not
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
#include "tests/testutil/await_done.h"
#include "tests/testutil/agent_output.h"
#include "tests/testutil/stop_process.h"
#include "tests/testutil/test_binary.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/run_tool.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kOldVersion = "1.0.0-1";
constexpr const char* kNextVersion = "1.0.0-2";

std::string tools() { return KAVRO_UPDATER_TOOLS; }

// Where the test's work folder goes: beside the test binaries, unless the build lies under /tmp,
// /etc or /usr (a clone in /tmp), where the confinement would hide the agent's writes to it; then
// in /var/tmp. Empty when neither lies outside.
std::string workParent() {
  for (const std::string& dir : {testutil::TestBinary(""), std::string("/var/tmp")}) {
    std::error_code ec;
    std::string real = stdfs::canonical(dir, ec).string();
    if (ec || real.empty()) continue;
    bool hidden = false;
    for (const char* d : {"/tmp", "/etc", "/usr"}) hidden = hidden || real == d || text::HasPrefix(real, std::string(d) + "/");
    if (hidden) continue;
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
  // enter: the command line that runs a command in the confinement. socket_url: the panel's
  // unless given (a closed port for an agent that cannot reach it).
  ConfinedAgent(const std::vector<std::string>& enter, const std::string& binary, const std::string& work,
                const panelstandin::Standin& panel, std::string socket_url = "") {
    process::Command c;
    if (socket_url.empty()) socket_url = panel.URL();
    c.argv = enter;
    // With debug lines: the update manager's waits for idle show there.
    for (const std::string& a : {binary, std::string("-v"), std::string("--socket-url"), socket_url,
                                 std::string("--api-addr"), std::string("127.0.0.1:0")})
      c.argv.push_back(a);
    c.output = process::Output::Combined;
    // The public-address look-up asks the stand-in's echo; a fallback to the default services
    // would meet a closed loopback port as its proxy. Loopback never goes through the proxy.
    c.env = {"KAVRO_AGENT_STATE_FILE=" + work + "/state.json", "NETINFO.PUBLIC_IP_URL=" + panel.EchoURL(),
             "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
             "https_proxy=http://127.0.0.1:9", "NO_PROXY=", "no_proxy=",
             // The update helper's second lasts 100 ms: 60 s of verification pass in 6 s.
             "KAVRO_UPDATE_HELPER_SECOND=0.1"};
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
    // The service's process, as the init-script stand-in's "status" looks for it (nsenter and env
    // exec the agent, so it keeps the id).
    EXPECT_FALSE(fs::WriteFile(work + "/agent.pid", std::to_string(proc_->pid()), 0644));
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
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { http_->Listen(std::move(done)); }));
  }
  ~PackageServer() {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    testutil::AwaitDone([&](auto done) { http_->Shutdown(ctx, std::move(done)); });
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
    if (parent.empty()) GTEST_SKIP() << "no directory outside /tmp, /etc and /usr for the work folder";
    std::string tmpl = parent + "/kavro-agent-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    work_ = tmpl;
    std::string out;
    auto probe = testutil::CombinedOutput(
        Background(), {"unshare", "-m", "--propagation", "private", tools() + "/confine", work_ + "/probe", "true"});
    if (!probe) GTEST_SKIP() << "mount namespaces or overlays not permitted: " << probe.error().text();
    // One confinement for every agent of the test and the helpers they start, as on a router
    // (overlays on one upper folder, mounted twice, would not see each other's changes).
    ASSERT_NO_FATAL_FAILURE(confine());
    // The running version is installed through opkg (the stand-in), so that opkg's records of it
    // are there for the helper to save.
    v1_ = digest(testutil::TestBinary("kavro-agent-v1"));
    ASSERT_EQ(v1_.rfind("unreadable", 0), std::string::npos) << v1_;
    ASSERT_NO_FATAL_FAILURE(pack("v1.ipk", testutil::TestBinary("kavro-agent-v1")));
    ASSERT_FALSE(fs::WriteFile(work_ + "/opkg-version", kOldVersion, 0644));
    std::vector<std::string> install = enter_;
    for (const std::string& a : {std::string("opkg"), std::string("install"), work_ + "/v1.ipk"}) install.push_back(a);
    auto installed = testutil::CombinedOutput(Background(), install);
    ASSERT_TRUE(installed) << installed.error().text();
    ASSERT_EQ(digest(agentPath()), v1_);
    ASSERT_FALSE(fs::Remove(work_ + "/calls.log"));
    ASSERT_FALSE(fs::WriteFile(work_ + "/opkg-version", kNextVersion, 0644));
  }
  void TearDown() override {
    endConfinement();
    if (!work_.empty()) {
      std::error_code ec;
      stdfs::remove_all(work_, ec);
    }
  }

  // A process holds the confinement's mount namespace, and each agent enters it. With tmp_size,
  // /tmp is a tmpfs of that size instead of the overlay.
  void confine(const std::string& tmp_size = "") {
    endConfinement();
    process::Command c;
    c.argv = {"unshare", "-m", "--propagation", "private", tools() + "/confine", work_};
    if (tmp_size.empty()) {
      c.argv.insert(c.argv.end(), {"sleep", "100000"});
    } else {
      c.argv.insert(c.argv.end(), {"sh", "-c", "mount -t tmpfs -o size=" + tmp_size + " tmpfs /tmp && exec sleep 100000"});
    }
    c.output = process::Output::Combined;
    auto [ctx, cancel] = WithCancel(Background());
    holderCancel_ = cancel;
    auto p = process::Start(ctx, c);
    ASSERT_TRUE(p) << p.error().text();
    holder_ = std::move(*p);
    // Confined once confine has handed over to sleep.
    ASSERT_TRUE(eventually([&] {
      auto comm = fs::ReadFile("/proc/" + std::to_string(holder_->pid()) + "/comm");
      return comm && text::TrimSpace(*comm) == "sleep";
    }));
    const char* path = ::getenv("PATH");
    enter_ = {"nsenter", "--mount=/proc/" + std::to_string(holder_->pid()) + "/ns/mnt", "--", "env",
              "PATH=" + tools() + ":" + std::string(path ? path : "/usr/bin:/bin"), "KAVRO_STANDIN_DIR=" + work_};
  }
  void endConfinement() {
    if (holder_) {
      ::kill(holder_->pid(), SIGKILL);
      holder_->Wait();
      holder_.reset();
    }
    if (holderCancel_) holderCancel_();
    holderCancel_ = nullptr;
  }

  // An executable's SHA-256, to compare agents byte for byte without reading them whole (a
  // sanitizer build's agent is some 300 MB); a file that cannot be read gives a text no digest
  // equals.
  static std::string digest(const std::string& path) {
    auto out = testutil::CombinedOutput(Background(), {"sha256sum", "-b", path});
    if (!out || out->size() < 64) return "unreadable: " + path;
    return out->substr(0, 64);
  }
  static std::string readAll(const std::string& path) {
    auto r = fs::ReadFile(path, 64 << 20);
    return r ? *r : "";
  }
  // The package name: the file agent as usr/bin/kavro-agent in a gzip-compressed tar, as an
  // .ipk's data is.
  void pack(const std::string& name, const std::string& agent) {
    std::string stage = work_ + "/stage-" + name + "/usr/bin";
    ASSERT_FALSE(fs::MkdirAll(stage, 0755));
    ASSERT_TRUE(testutil::CombinedOutput(Background(), {"cp", agent, stage + "/kavro-agent"}));
    auto packed = testutil::CombinedOutput(
        Background(), {"tar", "-czf", work_ + "/" + name, "-C", work_ + "/stage-" + name, "usr/bin/kavro-agent"});
    ASSERT_TRUE(packed) << packed.error().text();
  }
  // Where the stand-in installs the agent (its root lies in the work folder).
  std::string agentPath() const { return work_ + "/root/usr/bin/kavro-agent"; }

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
  bool sawEvent(const panelstandin::Standin& panel, const std::string& want) { return eventsLike(panel, want) > 0; }
  size_t eventsLike(const panelstandin::Standin& panel, const std::string& want) {
    auto evs = updateEvents(panel);
    return static_cast<size_t>(std::count(evs.begin(), evs.end(), want));
  }
  // The agent handles inbound messages in order and sends its events in order: once it has
  // answered an offer of the version it runs, every event it sent before has reached the panel.
  void roundTrip(panelstandin::Standin& panel, const std::string& token, const std::string& running) {
    const std::string answer = "up_to_date:ignored update offer for current or older version:100";
    size_t before = eventsLike(panel, answer);
    json::Json offer = {{"type", "kavro_agent.update.offer"},
                        {"target_version", running},
                        {"url", "http://127.0.0.1:9/kavro-agent.ipk"},
                        {"sha256", sha256Hex("")}};
    panel.Push("agent." + token, "kavro_agent.update.offer", offer);
    EXPECT_TRUE(eventually([&] { return eventsLike(panel, answer) == before + 1; })) << "no answer to the offer";
  }
  size_t logged(const ConfinedAgent& agent, const std::string& what) {
    std::string out = agent.Out();
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }
  std::string calls() const {
    auto c = fs::ReadFile(work_ + "/calls.log");
    return c ? *c : "";
  }
  size_t count(const std::string& what) const {
    std::string c = calls();
    size_t n = 0;
    for (size_t at = c.find(what); at != std::string::npos; at = c.find(what, at + 1)) ++n;
    return n;
  }
  // The confined agent's /tmp, as the overlay left it.
  std::string tmp(const std::string& name) const { return work_ + "/tmp-upper/" + name; }

  // The token of the agent, once it has subscribed its channel at the panel.
  std::string waitSubscribed(panelstandin::Standin& panel, ConfinedAgent& agent) {
    auto state = fs::ReadFile(work_ + "/state.json");
    EXPECT_TRUE(state);
    if (!state) return "";
    std::string token(json::GetString(*json::Parse(*state), "token").value_or(""));
    const std::string channel = "agent." + token;
    EXPECT_TRUE(panel.WaitUntil(
        [&](const panelstandin::Standin& p) {
          for (const auto& f : p.Frames())
            if (f.event == "pusher:subscribe" && f.data.value("channel", "") == channel) return true;
          return false;
        },
        30s))
        << agent.Out();
    // The agent logs the link once every subscription is confirmed.
    EXPECT_TRUE(eventually([&] { return agent.Out().find("msg=\"Connected to Socket server\"") != std::string::npos; }))
        << agent.Out();
    return token;
  }

  // Starts the installed agent, offers it the package next and waits until the helper has asked
  // for the service's restart (held by the init-script stand-in until the test releases it).
  // Returns the running agent.
  std::unique_ptr<ConfinedAgent> offerAndWaitForRestart(panelstandin::Standin& panel, const std::string& next,
                                                       PackageServer& packages, int verify_seconds,
                                                       std::string* token) {
    EXPECT_FALSE(fs::WriteFile(work_ + "/restart-hold", "", 0644));
    auto first = std::make_unique<ConfinedAgent>(enter_, agentPath(), work_, panel);
    EXPECT_TRUE(first->started()) << first->error();
    EXPECT_NE(first->WaitAPIPort(), 0) << first->Out();
    *token = waitSubscribed(panel, *first);
    json::Json offer = {{"type", "kavro_agent.update.offer"}, {"target_version", kNextVersion},
                        {"url", packages.URL()},              {"sha256", sha256Hex(next)},
                        {"min_idle_seconds", 1},              {"verify_seconds", verify_seconds}};
    panel.Push("agent." + *token, "kavro_agent.update.offer", offer);
    EXPECT_TRUE(eventually([&] { return count("init restart") == 1; }, 60s)) << calls() << "\n" << first->Out();
    return first;
  }

  std::string work_;
  std::string v1_;  // the running version's agent
  std::unique_ptr<process::Process> holder_;  // holds the confinement's mount namespace
  CancelFn holderCancel_;
  std::vector<std::string> enter_;  // runs a command in the confinement
};

TEST_F(AgentUpdate, OfferInstalledByTheHelperAndReportedByTheRestartedAgent) {
  ASSERT_NO_FATAL_FAILURE(pack("package.ipk", testutil::TestBinary("kavro-agent-v2")));
  std::string next = readAll(work_ + "/package.ipk");
  ASSERT_FALSE(next.empty());
  PackageServer packages(next);
  // The service restart returns only once the test has stopped the first agent, as procd's does.
  ASSERT_FALSE(fs::WriteFile(work_ + "/restart-hold", "", 0644));

  panelstandin::Options popts;
  popts.app_key = "TeluvantPanel";
  panelstandin::Standin panel(popts);
  ASSERT_FALSE(panel.Start());

  auto first = std::make_unique<ConfinedAgent>(enter_, agentPath(), work_, panel);
  ASSERT_TRUE(first->started()) << first->error();
  uint16_t api = first->WaitAPIPort();
  ASSERT_NE(api, 0) << first->Out();
  std::string token = waitSubscribed(panel, *first);
  ASSERT_FALSE(token.empty());
  const std::string channel = "agent." + token;

  json::Json offer = {{"type", "kavro_agent.update.offer"}, {"target_version", kNextVersion},
                      {"url", packages.URL()},              {"sha256", sha256Hex(next)},
                      {"min_idle_seconds", 1},              {"rollout_id", "rollout-1"}};
  // Offers that are not installed: one for another agent (never reaches the manager), one for
  // the running version.
  json::Json foreign = offer;
  foreign["target_token"] = "agent-00000000000000000000000000000000";
  panel.Push(channel, "kavro_agent.update.offer", foreign);
  json::Json current = offer;
  current["target_version"] = std::string("v") + kOldVersion;
  panel.Push(channel, "kavro_agent.update.offer", current);
  // The answer to the second: an event for the first, had there been one, came before it.
  ASSERT_TRUE(eventually([&] { return sawEvent(panel, "up_to_date:ignored update offer for current or older version:100"); }))
      << first->Out();
  EXPECT_EQ(updateEvents(panel),
            std::vector<std::string>{"up_to_date:ignored update offer for current or older version:100"});

  // A network scan runs: the offer waits.
  std::string reply;
  auto scan = testutil::CombinedOutput(
      Background(), {"curl", "-s", "--noproxy", "*", "-X", "POST", "-H", "Authorization: Bearer " + token, "-d",
                     R"({"subnet":"192.0.2.0/30"})", "http://127.0.0.1:" + std::to_string(api) + "/scan"});
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_NE(scan->find("\"scan_id\""), std::string::npos) << *scan;
  ASSERT_TRUE(eventually([&] { return calls().find("nmap -sn") != std::string::npos; })) << first->Out();

  panel.Push(channel, "kavro_agent.update.offer", offer);
  ASSERT_TRUE(eventually([&] { return sawEvent(panel, "offered:waiting for idle: network scan running:0"); }))
      << first->Out();
  // Two ticks and more while busy: the offer's own look and the two ticks after it.
  const std::string waits = "msg=\"Update waits for idle\"";
  EXPECT_TRUE(eventually([&] { return logged(*first, waits) >= 3; })) << first->Out();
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

  // What the helper did: saved the running version, opkg installed the downloaded package, the
  // service was restarted.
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
  EXPECT_TRUE(*installed == next) << "opkg got another file than the one served";
  EXPECT_EQ(digest(agentPath()), digest(testutil::TestBinary("kavro-agent-v2")));
  EXPECT_TRUE(fs::Exists(tmp(pkg.substr(5))));
  EXPECT_TRUE(fs::Exists(tmp("kavro-agent-update.log")));
  EXPECT_TRUE(fs::Exists(tmp("kavro-agent-update-rollback.tar"))) << "the running version was not saved";
  EXPECT_TRUE(fs::Exists(tmp("kavro-agent-update.lock")));

  // The service restart: the first agent ends, the installed one starts while the panel does not
  // confirm its connection yet.
  EXPECT_EQ(first->Stop(), 0);
  first.reset();
  ASSERT_FALSE(fs::WriteFile(work_ + "/restart-release", "", 0644));
  // The restart has returned once the helper's log has its last words.
  ASSERT_TRUE(eventually([&] { return readAll(tmp("kavro-agent-update.log")).find("restarting kavro-agent") != std::string::npos; }))
      << readAll(tmp("kavro-agent-update.log"));
  size_t before = updateEvents(panel).size();
  panelstandin::Behaviour withhold;
  withhold.withhold_connection = true;
  panel.SetBehaviour(withhold);
  auto second = std::make_unique<ConfinedAgent>(enter_, agentPath(), work_, panel);
  ASSERT_TRUE(second->started()) << second->error();
  uint16_t api2 = second->WaitAPIPort();
  ASSERT_NE(api2, 0) << second->Out();
  // The manager's first look at the status file is queued on the loop before the agent says it
  // runs; a request answered after that shows the look done, without the link.
  ASSERT_TRUE(eventually([&] { return second->Out().find("Agent is running.") != std::string::npos; })) << second->Out();
  auto health = testutil::CombinedOutput(
      Background(), {"curl", "-s", "--noproxy", "*", "http://127.0.0.1:" + std::to_string(api2) + "/health"});
  ASSERT_TRUE(health) << health.error().text();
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
  // The helper saw the new version prove itself: it ends, its archive and lock with it, and
  // nothing was restored.
  EXPECT_TRUE(eventually([&] { return !fs::Exists(tmp("kavro-agent-update-rollback.tar")); }, 10s))
      << readAll(tmp("kavro-agent-update.log"));
  EXPECT_TRUE(eventually([&] { return !fs::Exists(tmp("kavro-agent-update.lock")); }, 10s));
  roundTrip(panel, token, kNextVersion);
  EXPECT_EQ(updateEvents(panel).size(), before + 2) << "reported once";
  EXPECT_EQ(eventsLike(panel, "updated:agent updated successfully:100"), 1u);
  EXPECT_EQ(count("init restart"), 1u) << calls();
  EXPECT_EQ(count("init stop"), 0u) << calls();
  EXPECT_EQ(digest(agentPath()), digest(testutil::TestBinary("kavro-agent-v2")));
  EXPECT_NE(readAll(work_ + "/usr-upper/lib/opkg/status").find("Version: " + std::string(kNextVersion)),
            std::string::npos);
  EXPECT_EQ(second->Stop(), 0);
}

// A new version that does not come back: one that exits at once, one that runs but cannot reach
// the panel. The helper puts the running version back, and the restored agent tells the panel.
TEST_F(AgentUpdate, AVersionThatDoesNotComeBackIsRolledBack) {
  struct Case {
    const char* name;
    bool exits;  // the new agent exits at once; else it runs against a closed port
    const char* reason;
  } cases[] = {
      {"exits at once", true, "the new version did not start"},
      {"no panel link", false, "no panel link within 60 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from the same start: the running version installed, no update files.
    for (const char* f : {"calls.log", "restart-hold", "restart-release", "agent.pid", "state.json"})
      fs::Remove(work_ + "/" + f);
    ASSERT_EQ(digest(agentPath()), v1_);
    std::string v1Status = readAll(work_ + "/usr-upper/lib/opkg/status");
    std::string v1List = readAll(work_ + "/usr-upper/lib/opkg/info/kavro-agent.list");
    ASSERT_NE(v1Status.find(std::string("Version: ") + kOldVersion), std::string::npos) << v1Status;

    std::string bad;
    if (c.exits) {
      ASSERT_FALSE(fs::WriteFile(work_ + "/crashing-agent", "#!/bin/sh\necho crashed >&2\nexit 1\n", 0755));
      bad = work_ + "/crashing-agent";
    } else {
      bad = testutil::TestBinary("kavro-agent-v2");
    }
    ASSERT_NO_FATAL_FAILURE(pack("package.ipk", bad));
    std::string next = readAll(work_ + "/package.ipk");
    PackageServer packages(next);
    panelstandin::Options popts;
    popts.app_key = "TeluvantPanel";
    panelstandin::Standin panel(popts);
    ASSERT_FALSE(panel.Start());

    std::string token;
    auto first = offerAndWaitForRestart(panel, next, packages, 60, &token);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(first->Stop(), 0);
    first.reset();
    fs::Remove(work_ + "/agent.pid");
    ASSERT_EQ(digest(agentPath()), digest(bad)) << "the new version was not installed";

    // The service starts the new version.
    std::unique_ptr<ConfinedAgent> second;
    if (c.exits) {
      auto ran = testutil::CombinedOutput(Background(), {agentPath()});
      EXPECT_FALSE(ran);
    } else {
      // A port nothing listens on.
      second = std::make_unique<ConfinedAgent>(enter_, agentPath(), work_, panel,
                                               "ws://127.0.0.1:9/app/TeluvantPanel?protocol=7");
      ASSERT_TRUE(second->started()) << second->error();
    }
    ASSERT_FALSE(fs::WriteFile(work_ + "/restart-release", "", 0644));

    // The helper gives up on it, stops the service, restores and starts it again.
    ASSERT_TRUE(eventually([&] { return count("init restart") == 2; }, 60s)) << calls();
    // Stopped after the first restart, started again after the restore.
    std::string cs = calls();
    EXPECT_EQ(count("init stop"), 1u) << cs;
    EXPECT_TRUE(cs.find("init restart") < cs.find("init stop") && cs.find("init stop") < cs.rfind("init restart"))
        << cs;
    if (second) {
      EXPECT_EQ(second->Stop(), 0);
      second.reset();
    }
    EXPECT_EQ(digest(agentPath()), v1_) << "the original executable is not back byte for byte";
    EXPECT_EQ(readAll(work_ + "/usr-upper/lib/opkg/status"), v1Status);
    EXPECT_EQ(readAll(work_ + "/usr-upper/lib/opkg/info/kavro-agent.list"), v1List);
    auto status = fs::ReadFile(tmp("kavro-agent-update-status.json"));
    ASSERT_TRUE(status);
    auto st = json::Parse(*status);
    ASSERT_TRUE(st) << *status;
    const std::string message = std::string("update to ") + kNextVersion + " rolled back: " + c.reason;
    EXPECT_EQ(json::GetString(*st, "phase"), "error");
    EXPECT_EQ(json::GetString(*st, "message"), message);
    EXPECT_TRUE(eventually([&] { return !fs::Exists(tmp("kavro-agent-update-rollback.tar")); }, 10s));
    EXPECT_TRUE(eventually([&] { return !fs::Exists(tmp("kavro-agent-update.lock")); }, 10s));

    // The restored agent reports the rollback once its link is up.
    size_t before = updateEvents(panel).size();
    auto restored = std::make_unique<ConfinedAgent>(enter_, agentPath(), work_, panel);
    ASSERT_TRUE(restored->started()) << restored->error();
    ASSERT_TRUE(eventually([&] { return sawEvent(panel, "error:" + message + ":0"); }, 60s)) << restored->Out();
    std::vector<json::Json> raw;
    updateEvents(panel, &raw);
    EXPECT_EQ(raw.back()["type"], "kavro_agent.update.error");
    EXPECT_EQ(raw.back()["agent_version"], kOldVersion);
    EXPECT_EQ(raw.back()["current_version"], kOldVersion);
    EXPECT_EQ(raw.back()["error_detail"], message);
    EXPECT_NE(raw.back().value("log_excerpt", "").find("rolled back: " + std::string(c.reason)), std::string::npos)
        << raw.back().dump();
    EXPECT_FALSE(fs::Exists(tmp("kavro-agent-update-status.json")));
    roundTrip(panel, token, kOldVersion);
    EXPECT_EQ(updateEvents(panel).size(), before + 2) << "reported once";
    EXPECT_EQ(eventsLike(panel, "error:" + message + ":0"), 1u);
    EXPECT_EQ(restored->Stop(), 0);
  }
}

// No room in /tmp for the saved version: nothing is installed, and the agent that is still
// running reports why.
TEST_F(AgentUpdate, NothingIsInstalledWithoutRoomToSaveTheRunningVersion) {
  ASSERT_NO_FATAL_FAILURE(pack("package.ipk", testutil::TestBinary("kavro-agent-v2")));
  std::string next = readAll(work_ + "/package.ipk");
  PackageServer packages(next);
  // Room for the package and the small files, not for the saved version as well (it is about as
  // large as the package).
  ASSERT_NO_FATAL_FAILURE(confine(std::to_string(next.size() / 1024 + 512) + "k"));
  panelstandin::Options popts;
  popts.app_key = "TeluvantPanel";
  panelstandin::Standin panel(popts);
  ASSERT_FALSE(panel.Start());
  auto agent = std::make_unique<ConfinedAgent>(enter_, agentPath(), work_, panel);
  ASSERT_TRUE(agent->started()) << agent->error();
  ASSERT_NE(agent->WaitAPIPort(), 0) << agent->Out();
  std::string token = waitSubscribed(panel, *agent);
  json::Json offer = {{"type", "kavro_agent.update.offer"}, {"target_version", kNextVersion},
                      {"url", packages.URL()},              {"sha256", sha256Hex(next)},
                      {"min_idle_seconds", 1}};
  panel.Push("agent." + token, "kavro_agent.update.offer", offer);
  std::vector<json::Json> raw;
  ASSERT_TRUE(eventually(
      [&] {
        raw.clear();
        updateEvents(panel, &raw);
        return !raw.empty() && raw.back().value("status", "") == "error";
      },
      60s))
      << testing::PrintToString(updateEvents(panel)) << "\n" << agent->Out();
  const std::string message = raw.back().value("message", "");
  EXPECT_TRUE(text::HasPrefix(message, "could not save the running version: ")) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(raw.back()["target_version"], kNextVersion);
  EXPECT_EQ(calls().find("opkg install"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("init "), std::string::npos) << calls();
  EXPECT_EQ(digest(agentPath()), v1_);
  EXPECT_EQ(agent->Stop(), 0);
}


}  // namespace
}  // namespace kavro
