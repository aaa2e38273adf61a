// The update manager on a manual clock: the idle gate, every install outcome against a real
// package server on loopback, the hold-off while a helper works, and what the status file
// reports (also only once the link is up). The helper itself is not started here: a recorder
// takes the launcher's place (updater_test runs the script, agent_update_test the whole road).
#include <gtest/gtest.h>

#include "tests/testutil/await_done.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/long_lane.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/refused_port.h"
#include <netinet/in.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/server.h"
#include "updater/manager.h"

namespace kavro::updater {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Serves packages on loopback: "/pkg.ipk" the package, "/chunked.ipk" the same without a
// length (in pieces), "/missing.ipk" 404.
class PackageServer {
 public:
  explicit PackageServer(std::string body) : body_(std::move(body)) {
    serve_ = [this](http::Request& r, http::ResponseWriter& w) {
      ++requests;
      if (r.path == "/pkg.ipk") {
        w.SetHeader("Content-Type", "application/octet-stream");
        w.WriteHeader(200);
        w.Write(body_);
      } else if (r.path == "/chunked.ipk") {
        w.WriteHeader(200);
        for (size_t at = 0; at < body_.size(); at += 4096) {
          w.Write(std::string_view(body_).substr(at, 4096));
          w.Flush();
        }
      } else {
        w.WriteHeader(404);
        w.Write("not found\n");
      }
    };
    http_ = std::make_unique<http::Server>("127.0.0.1:0", [this](const http::Request&) {
      return http::Dispatch{&serve_, true, false};
    });
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { http_->Listen(std::move(done)); }));
  }
  ~PackageServer() {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    testutil::AwaitDone([&](auto done) { http_->Shutdown(ctx, std::move(done)); });
    cancel();
  }
  std::string URL(const std::string& path = "/pkg.ipk") const {
    return "http://127.0.0.1:" + std::to_string(http_->Port()) + path;
  }
  std::atomic<int> requests{0};

 private:
  std::string body_;
  http::Handler serve_;
  std::unique_ptr<http::Server> http_;
};


class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavro-update-mgr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    opts_.current_version = [this] {
      std::lock_guard l(mu_);
      return current_;
    };
    opts_.activity = [this] {
      std::lock_guard l(mu_);
      return activity_;
    };
    // As start-up's hook does: while the link is down an event is dropped, and that is no error,
    // unless the caller waits for its write. A write completes at once unless the test holds
    // writes back.
    opts_.publish = [this](const Ctx&, const json::OrderedJson& ev, const WrittenFn& written) {
      {
        std::lock_guard l(mu_);
        if (!link_) return written ? Error::New("not connected to Socket server") : Error();
        events_.push_back(ev);
        if (written && hold_writes_) {
          held_.push_back(written);
          return Error();
        }
      }
      if (written) written(Error());
      return Error();
    };
    opts_.link_up = [this] {
      std::lock_guard l(mu_);
      return link_;
    };
    opts_.time = &clock_;
    opts_.status_path = dir_ + "/status.json";
    opts_.helper_log_path = dir_ + "/update.log";
    opts_.helper_script = dir_ + "/helper.sh";
    opts_.download_dir = dir_;
    opts_.download_timeout = 20s;
    opts_.spawn_detached = [this](const std::string& path) {
      std::lock_guard l(mu_);
      spawned_.push_back(path);
      return spawn_error_;
    };
  }
  void TearDown() override {
    if (m_) m_->Stop();
    m_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  Manager& start() {
    m_ = Manager::New(opts_);
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    m_->Start(ctx);
    testutil::DrainLoop();
    return *m_;
  }
  // One tick of the ticker (3 s), and the install it may have started.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(3s);
      ASSERT_TRUE(m_->WaitInstalled(30s));
    }
  }
  void offer(json::Json extra = json::Json::object()) {
    json::Json m = {{"type", kOfferType}, {"target_version", "2.0.0"}, {"min_idle_seconds", 5}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    m_->HandleMessage(Background(), m);
    ASSERT_TRUE(m_->WaitInstalled(30s));
  }
  void setBusy(std::vector<std::string> reasons) {
    std::lock_guard l(mu_);
    activity_.Idle = reasons.empty();
    activity_.Reasons = std::move(reasons);
  }
  void setLink(bool up) {
    std::lock_guard l(mu_);
    link_ = up;
  }
  void setCurrent(std::string v) {
    std::lock_guard l(mu_);
    current_ = std::move(v);
  }
  std::vector<json::OrderedJson> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // "status:message:progress" of every event so far, and forget them.
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      out.push_back(e["status"].get<std::string>() + ":" + e["message"].get<std::string>() + ":" +
                    std::to_string(e["progress_percent"].get<int>()));
    events_.clear();
    return out;
  }
  std::vector<std::string> spawned() {
    std::lock_guard l(mu_);
    return spawned_;
  }
  // Packages left in the download directory.
  size_t packages() const {
    size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(dir_))
      if (text::HasPrefix(e.path().filename().string(), "kavro-agent-update-")) ++n;
    return n;
  }
  void writeStatusFile(const std::string& json) { ASSERT_FALSE(fs::WriteFile(dir_ + "/status.json", json, 0600)); }
  // The id of a process that has ended (and been reaped).
  static pid_t endedPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
  }
  std::string wallNow(Duration back = Duration::zero()) const {
    return FormatRFC3339(clock_.WallNow() - back, TimeZone::UTC);
  }

  std::string dir_;
  ManualTime clock_;
  Options opts_;
  std::shared_ptr<Manager> m_;
  CancelFn cancel_;

  std::mutex mu_;
  std::string current_ = "1.0.0";
  ActivitySnapshot activity_;
  bool link_ = true;
  std::vector<json::OrderedJson> events_;
  std::vector<std::string> spawned_;
  Error spawn_error_;
  bool hold_writes_ = false;
  std::vector<WrittenFn> held_;  // completions of the writes held back
};

TEST_F(ManagerTest, OfferWaitsForIdleThenInstallsAndHoldsOffWhileTheHelperWorks) {
  const std::string pkg(100000, 'p');
  PackageServer server(pkg);
  start();
  setBusy({"network scan running"});
  offer({{"url", server.URL()}, {"sha256", text::ToUpper(sha256Hex(pkg))}, {"rollout_id", "r-7"},
         {"notes_url", "https://notes"}});
  EXPECT_EQ(take(), (std::vector<std::string>{"offered:update queued; waiting for idle:0",
                                              "offered:waiting for idle: network scan running:0"}));
  tick(3);
  EXPECT_EQ(take(), std::vector<std::string>{}) << "the same reasons are not repeated";
  setBusy({"kproxy active", "network scan running"});
  tick();
  EXPECT_EQ(take(), std::vector<std::string>{"offered:waiting for idle: kproxy active, network scan running:0"});

  // Idle from this tick on: the count starts here, and one busy tick restarts it.
  setBusy({});
  tick(2);
  setBusy({"backup running"});
  tick();
  setBusy({});
  tick();  // idle since now
  tick();  // 3 s of the 5 s
  EXPECT_EQ(server.requests.load(), 0);
  EXPECT_EQ(take(), std::vector<std::string>{"offered:waiting for idle: backup running:0"});
  tick();  // 6 s: install
  EXPECT_EQ(server.requests.load(), 1);

  auto evs = events();
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading:downloading update package:10",
                                              "installing:installing update package:70",
                                              "installing:update helper started; waiting for package install:80"}));
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]["type"], "kavro_agent.update.state");
  EXPECT_EQ(evs[0]["target_version"], "2.0.0");
  EXPECT_EQ(evs[0]["current_version"], "1.0.0");
  EXPECT_EQ(evs[0]["rollout_id"], "r-7");
  EXPECT_EQ(evs[0]["notes_url"], "https://notes");
  EXPECT_EQ(evs[0]["reported_at"], wallNow());

  ASSERT_EQ(spawned(), std::vector<std::string>{dir_ + "/helper.sh"});
  auto st = m_->readStatus();
  ASSERT_TRUE(st && *st);
  const StatusFile& s = **st;
  EXPECT_EQ(s.Phase, "installing");
  EXPECT_EQ(s.TargetVersion, "2.0.0");
  EXPECT_EQ(s.ReportedAt, wallNow());
  EXPECT_EQ(s.LogPath, dir_ + "/update.log");
  EXPECT_TRUE(IsOwnPackagePath(s.PackagePath, dir_)) << s.PackagePath;
  EXPECT_EQ(*fs::ReadFile(s.PackagePath, 1 << 20), pkg);
  std::string script = *fs::ReadFile(dir_ + "/helper.sh");
  EXPECT_NE(script.find("PACKAGE_PATH='" + s.PackagePath + "'"), std::string::npos);
  EXPECT_NE(script.find("INIT_SCRIPT='/etc/init.d/kavro-agent'"), std::string::npos);
  EXPECT_EQ(stdfs::status(dir_ + "/helper.sh").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(dir_ + "/status.json").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // The helper works: the offer stays, no tick installs again, not even a newer offer.
  ASSERT_TRUE(m_->Pending());
  tick(20);
  offer({{"target_version", "2.1.0"}, {"url", server.URL()}, {"sha256", sha256Hex(pkg)}, {"min_idle_seconds", 1}});
  tick(20);
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_EQ(spawned().size(), 1u);
  // The helper's own "installing" goes out once, and once more after the offer's event came
  // between.
  EXPECT_EQ(take(), (std::vector<std::string>{"installing:installing update package:80",
                                              "offered:update queued; waiting for idle:0",
                                              "installing:installing update package:80"}));

  // The helper reports "restarting": while it restarts the service, the newer offer is held
  // (however short its idle time), until the helper has ended without the restart ending this
  // process; then the outcome goes out and the newer offer may go.
  EXPECT_EQ(s.AgentPID, std::to_string(::getpid()));
  auto restarting = [&](pid_t helper) {
    writeStatusFile(R"({"phase":"restarting","target_version":"2.0.0","message":"restarting agent service",)"
                    R"("reported_at":")" + wallNow() + R"(","package_path":")" + s.PackagePath +
                    R"(","helper_pid":")" + std::to_string(helper) + R"(","agent_pid":")" + s.AgentPID + "\"}");
  };
  restarting(::getpid());
  tick(20);
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_EQ(take(), std::vector<std::string>{"installing:restarting agent service:90"});
  restarting(endedPid());
  tick(3);
  EXPECT_EQ(take(), (std::vector<std::string>{"error:agent service did not restart:0",
                                              "downloading:downloading update package:10",
                                              "installing:installing update package:70",
                                              "installing:update helper started; waiting for package install:80",
                                              "installing:installing update package:80"}));
  EXPECT_EQ(server.requests.load(), 2);
  EXPECT_EQ(spawned().size(), 2u);
}

// A status file the panel must hear of goes only once its event has been written to the link:
// a write that fails leaves it (and the package) for a later tick, and no tick sends it twice
// while its write is under way.
TEST_F(ManagerTest, OutcomeFileGoesOnlyOnceItsEventIsWritten) {
  const std::string pkg = dir_ + "/kavro-agent-update-aaa.ipk";
  ASSERT_FALSE(fs::WriteFile(pkg, "pkg", 0600));
  writeStatusFile(R"({"phase":"restarting","target_version":"2.0.0","package_path":")" + pkg +
                  R"(","agent_pid":")" + std::to_string(endedPid()) + "\"}");
  setCurrent("2.0.0");
  hold_writes_ = true;
  start();
  EXPECT_EQ(take(), std::vector<std::string>{"updated:agent updated successfully:100"});
  tick(3);
  EXPECT_EQ(take(), std::vector<std::string>{}) << "sent again while its write is under way";
  EXPECT_TRUE(fs::Exists(dir_ + "/status.json")) << "deleted before its event was written";
  ASSERT_EQ(held_.size(), 1u);
  testutil::RunOnLoop([&] { held_[0](Error::New("write: broken pipe")); });
  EXPECT_TRUE(fs::Exists(dir_ + "/status.json"));
  EXPECT_TRUE(fs::Exists(pkg));
  tick();
  EXPECT_EQ(take(), std::vector<std::string>{"updated:agent updated successfully:100"});
  ASSERT_EQ(held_.size(), 2u);
  testutil::RunOnLoop([&] { held_[1](Error()); });
  EXPECT_FALSE(fs::Exists(dir_ + "/status.json"));
  EXPECT_FALSE(fs::Exists(pkg));
  tick(3);
  EXPECT_EQ(take(), std::vector<std::string>{});
}

// A tick that read the status file of an install just before the install failed must not
// publish what it read after the failure: the panel would be left on "installing".
TEST_F(ManagerTest, AReportReadBeforeAFailedLaunchIsNotPublishedAfterIt) {
  const std::string pkg = "package";
  PackageServer server(pkg);
  std::atomic<bool> tick_publishing{false};
  opts_.publish = [&](const Ctx&, const json::OrderedJson& ev, const WrittenFn& written) {
    if (ev["status"] == "installing" && ev["progress_percent"] == 80) {
      // A tick about to publish the file's report: let the failure overtake it, if it can.
      tick_publishing = true;
      testutil::Eventually([&] {
        std::lock_guard l(mu_);
        return !events_.empty() && events_.back()["status"] == "error";
      }, 2s, 10ms);
    }
    std::lock_guard l(mu_);
    events_.push_back(ev);
    if (written) written(Error());
    return Error();
  };
  std::thread ticker;
  opts_.spawn_detached = [&](const std::string&) {
    // The helper's own first report is there (the launcher failed after starting it), and a
    // tick comes while the launch fails.
    writeStatusFile(R"({"phase":"installing","target_version":"2.0.0","message":"unpacking","helper_pid":")" +
                    std::to_string(::getpid()) + "\"}");
    ticker = std::thread([&] { clock_.Advance(3s); });
    testutil::Eventually([&] { return tick_publishing.load(); }, 2s, 10ms);
    return Error::New("fork/exec /bin/sh: resource temporarily unavailable");
  };
  start();
  offer({{"url", server.URL()}, {"sha256", sha256Hex(pkg)}, {"min_idle_seconds", 1}});
  tick(2);
  ticker.join();
  tick(3);
  auto evs = take();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back(), "error:failed to launch helper: fork/exec /bin/sh: resource temporarily unavailable:0")
      << testing::PrintToString(evs);
  EXPECT_FALSE(fs::Exists(dir_ + "/status.json"));
}

// Restarted into another version than the one offered (the package held an older agent): the
// mismatch is reported once, and the version is remembered across restarts so that offering it
// again reports the same error instead of installing it again.
TEST_F(ManagerTest, RestartIntoAnotherVersionIsReportedOnceAndNotInstalledAgain) {
  const std::string body = "package";
  PackageServer server(body);
  const std::string pkg = dir_ + "/kavro-agent-update-bbb.ipk";
  ASSERT_FALSE(fs::WriteFile(pkg, "pkg", 0600));
  const std::string ended = std::to_string(endedPid());
  writeStatusFile(R"({"phase":"restarting","target_version":"2.0.0","package_path":")" + pkg +
                  R"(","helper_pid":")" + ended + R"(","agent_pid":")" + ended + "\"}");
  setCurrent("1.5.0");
  start();
  const std::string mismatch = "error:installed version 1.5.0 does not match offered 2.0.0:0";
  EXPECT_EQ(take(), std::vector<std::string>{mismatch});
  EXPECT_FALSE(fs::Exists(pkg));
  auto kept = m_->readStatus();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Phase, "settled");
  EXPECT_EQ((*kept)->TargetVersion, "2.0.0");
  tick(3);
  EXPECT_EQ(take(), std::vector<std::string>{});
  EXPECT_EQ(clock_.Pending(), 0u) << "a settled file is nothing to watch";

  auto offerOf = [&](const char* version) {
    offer({{"target_version", version}, {"url", server.URL()}, {"sha256", sha256Hex(body)}, {"min_idle_seconds", 1}});
    tick(2);
  };
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    offerOf("v2.0.0");
    EXPECT_EQ(take(), (std::vector<std::string>{"offered:update queued; waiting for idle:0", mismatch}));
    EXPECT_FALSE(m_->Pending());
    EXPECT_EQ(server.requests.load(), 0);
    m_->Stop();
    start();
    EXPECT_EQ(take(), std::vector<std::string>{});
  }
  offerOf("2.1.0");
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_EQ(spawned().size(), 1u);
}

TEST_F(ManagerTest, DownloadFailuresPublishTheErrorAndClearTheOffer) {
  const std::string pkg(300000, 'z');
  PackageServer server(pkg);
  struct Case {
    const char* name;
    std::string url;
    std::string sha;
    size_t max_bytes;
    std::string error;  // exact, or the prefix when prefix is set
    bool prefix;
  };
  const std::string sum = sha256Hex(pkg);
  const std::string wrong = sha256Hex("other");
  testutil::RefusedPort refused;
  const std::vector<Case> cases = {
      {"checksum mismatch", server.URL(), wrong, kMaxPackageBytes,
       "download failed: checksum mismatch: got " + sum + " want " + wrong, false},
      {"no checksum", server.URL(), "", kMaxPackageBytes, "download failed: checksum mismatch: got " + sum + " want ", false},
      {"HTTP error", server.URL("/missing.ipk"), sum, kMaxPackageBytes, "download failed: unexpected HTTP status 404", false},
      {"refused", refused.URL() + "/p.ipk", sum, kMaxPackageBytes,
       "download failed: ", true},
      {"not http", "file:///etc/passwd", sum, kMaxPackageBytes, "download failed: unsupported protocol scheme", true},
      {"announced too large", server.URL(), sum, 200000, "download failed: package too large", false},
      {"streamed too large", server.URL("/chunked.ipk"), sum, 200000, "download failed: package too large", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts_.max_package_bytes = c.max_bytes;
    start();
    offer({{"url", c.url}, {"sha256", c.sha}, {"min_idle_seconds", 1}});
    tick(2);
    auto evs = events();
    take();
    ASSERT_EQ(evs.size(), 3u);
    const auto& err = evs[2];
    EXPECT_EQ(err["type"], "kavro_agent.update.error");
    EXPECT_EQ(err["status"], "error");
    EXPECT_EQ(err["progress_percent"], 0);
    std::string msg = err["message"];
    if (c.prefix) {
      EXPECT_TRUE(text::HasPrefix(msg, c.error)) << msg;
      EXPECT_GT(msg.size(), c.error.size());
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_EQ(err["error_detail"], msg);
    EXPECT_FALSE(m_->Pending()) << "a failed offer is not tried again";
    EXPECT_EQ(packages(), 0u) << "nothing left in the download directory";
    EXPECT_FALSE(fs::Exists(dir_ + "/status.json"));
    EXPECT_TRUE(spawned().empty());
    tick(5);
    EXPECT_TRUE(events().empty());
    m_->Stop();
  }
  // The chunked reply is taken whole when it fits.
  opts_.max_package_bytes = kMaxPackageBytes;
  start();
  offer({{"url", server.URL("/chunked.ipk")}, {"sha256", sum}, {"min_idle_seconds", 1}});
  tick(2);
  EXPECT_EQ(spawned().size(), 1u);
}

// Long jobs that hold every thread of their lane (Tuya scans that never end, say)
// do not hold an install back: the download needs no thread, the files after it only a
// short one.
TEST_F(ManagerTest, AnInstallDoesNotWaitBehindLongJobs) {
  const std::string pkg(100000, 'p');
  PackageServer server(pkg);
  testutil::LongLaneHeld lane;
  ASSERT_TRUE(lane.Holding());

  start();
  offer({{"url", server.URL()}, {"sha256", sha256Hex(pkg)}, {"min_idle_seconds", 1}});
  take();
  tick();
  EXPECT_EQ(lane.Held(), static_cast<int>(loop::kLongThreads)) << "the long jobs still run";
  EXPECT_EQ(spawned().size(), 1u);
  EXPECT_EQ(take(), (std::vector<std::string>{"downloading:downloading update package:10",
                                              "installing:installing update package:70",
                                              "installing:update helper started; waiting for package install:80"}));
}

TEST_F(ManagerTest, FailuresAfterTheDownloadLeaveNoClaimOfAnInstall) {
  const std::string pkg = "package";
  PackageServer server(pkg);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"launch fails", [&] { spawn_error_ = Error::New("fork/exec /bin/sh: no such file or directory"); },
       "failed to launch helper: fork/exec /bin/sh"},
      {"helper script cannot be written", [&] { opts_.helper_script = dir_ + "/no/such/dir/helper.sh"; },
       "failed to create helper script: create " + dir_ + "/no/such/dir/helper.sh"},
      {"status cannot be written", [&] { opts_.status_path = dir_ + "/no/such/dir/status.json"; },
       "failed to persist update status: create " + dir_ + "/no/such/dir/status.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string status_path = opts_.status_path, script = opts_.helper_script;
    c.arrange();
    start();
    offer({{"url", server.URL()}, {"sha256", sha256Hex(pkg)}, {"min_idle_seconds", 1}});
    tick(2);
    auto evs = events();
    take();
    ASSERT_EQ(evs.size(), 4u);  // offered, downloading, installing, error
    EXPECT_EQ(evs[3]["status"], "error");
    EXPECT_TRUE(text::HasPrefix(evs[3]["message"].get<std::string>(), c.error_prefix)) << evs[3]["message"];
    EXPECT_FALSE(fs::Exists(dir_ + "/status.json")) << "a status file claiming an install";
    EXPECT_EQ(packages(), 0u);
    EXPECT_FALSE(m_->Pending());
    tick(5);
    EXPECT_TRUE(events().empty()) << "neither reported as installing nor tried again";
    m_->Stop();
    spawn_error_ = Error();
    opts_.status_path = status_path;
    opts_.helper_script = script;
  }
}

TEST_F(ManagerTest, OffersThatAreNotInstalled) {
  start();
  struct Case {
    const char* name;
    json::Json msg;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"current version", {{"type", kOfferType}, {"version", "v1.0.0"}, {"url", "http://x/p.ipk"}},
       {"up_to_date:ignored update offer for current or older version:100"}},
      {"repeat is not published again", {{"type", kOfferType}, {"version", "0.9"}, {"url", "http://x/p.ipk"}}, {}},
      {"no version", {{"type", kOfferType}, {"version", 2}, {"url", "http://x/p.ipk"}}, {}},
      {"no url", {{"type", kOfferType}, {"version", "3.0"}}, {}},
      {"another type", {{"type", "kavro_agent.update.offered"}, {"version", "3.0"}, {"url", "http://x"}}, {}},
      {"type not a text", {{"type", 5}, {"version", "3.0"}, {"url", "http://x"}}, {}},
      {"empty", json::Json::object(), {}},
      {"not an object", json::Json::array({1, 2}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_->HandleMessage(Background(), c.msg);
    EXPECT_EQ(take(), c.want);
    EXPECT_FALSE(m_->Pending());
  }
  // An older offer after a newer one clears the newer one.
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "3.0"}, {"url", "http://x/p.ipk"}});
  ASSERT_TRUE(m_->Pending());
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "0.1"}, {"url", "http://x/p.ipk"}});
  EXPECT_FALSE(m_->Pending());
  auto evs = events();
  ASSERT_EQ(take().size(), 2u);
  EXPECT_EQ(evs[1]["type"], "kavro_agent.update.completed");

  // Without a known running version every valid offer is taken.
  setCurrent("");
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "0.0.1"}, {"url", "http://x/p.ipk"}});
  EXPECT_TRUE(m_->Pending());
}

TEST_F(ManagerTest, OutcomeWaitsForTheLinkAndIsReportedOnce) {
  ASSERT_FALSE(fs::WriteFile(dir_ + "/kavro-agent-update-aaa.ipk", "pkg", 0600));
  writeStatusFile(R"({"phase":"restarting","target_version":"v2.0.0","message":"restarting agent service",)"
                  R"("reported_at":")" + wallNow() + R"(","package_path":")" + dir_ + "/kavro-agent-update-aaa.ipk\"," +
                  R"("log_path":"/etc/shadow"})");
  setCurrent("2.0.0");
  setLink(false);
  start();
  tick(3);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(fs::Exists(dir_ + "/status.json")) << "the outcome is kept until it can be sent";
  setLink(true);
  tick();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["type"], "kavro_agent.update.completed");
  EXPECT_EQ(evs[0]["status"], "updated");
  EXPECT_EQ(evs[0]["message"], "agent updated successfully");
  EXPECT_EQ(evs[0]["progress_percent"], 100);
  EXPECT_EQ(evs[0]["target_version"], "v2.0.0");
  EXPECT_EQ(evs[0]["log_path"], dir_ + "/update.log") << "only the manager's own log path";
  EXPECT_FALSE(evs[0].contains("rollout_id"));
  EXPECT_FALSE(fs::Exists(dir_ + "/status.json"));
  EXPECT_EQ(packages(), 0u);
  tick(3);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ManagerTest, StatusFileReports) {
  ASSERT_FALSE(fs::WriteFile(dir_ + "/update.log", "Installing kavro-agent\n * check_data_file_clashes: clash\n", 0600));
  ASSERT_FALSE(fs::WriteFile(dir_ + "/other.log", "secret\n", 0600));
  ASSERT_FALSE(fs::WriteFile(dir_ + "/victim.ipk", "keep", 0600));
  struct Case {
    const char* name;
    std::string current;
    // The file's text; {NOW} and {OLD} stand for fresh and 31-minute-old times, {LIVE} and
    // {ENDED} for the ids of a running and an ended process, {SELF} for this process's.
    std::string status;
    std::vector<std::string> want;
    bool file_left;
  };
  const std::vector<Case> cases = {
      {"helper failed", "1.0.0",
       R"({"phase":"error","target_version":"2.0.0","message":"opkg said no","reported_at":"{NOW}",)"
       R"("package_path":")" + dir_ + R"(/victim.ipk","log_path":")" + dir_ + "/other.log\"}",
       {"error:opkg said no:0"}, false},
      {"helper installing", "1.0.0",
       R"({"phase":"installing","target_version":"2.0.0","message":"installing update package","reported_at":"{NOW}"})",
       {"installing:installing update package:80"}, true},
      {"helper running, its report 31 minutes old by the wall clock", "1.0.0",
       R"({"phase":"installing","target_version":"2.0.0","message":"installing update package","reported_at":"{OLD}",)"
       R"("helper_pid":"{LIVE}"})",
       {"installing:installing update package:80"}, true},
      {"helper ended without a word", "1.0.0",
       R"({"phase":"installing","target_version":"2.0.0","message":"installing update package","reported_at":"{NOW}",)"
       R"("helper_pid":"{ENDED}"})",
       {"error:update helper did not report:0"}, false},
      {"no process id: an old time alone is no silence", "1.0.0",
       R"({"phase":"installing","target_version":"2.0.0","message":"installing update package","reported_at":"{OLD}"})",
       {"installing:installing update package:80"}, true},
      {"no process id, no time", "1.0.0", R"({"phase":"installing","target_version":"2.0.0"})",
       {"installing::80"}, true},
      {"restart still to come (no agent id)", "1.5.0",
       R"({"phase":"restarting","target_version":"2.0.0","message":"restarting agent service","reported_at":"{NOW}"})",
       {"installing:restarting agent service:90"}, true},
      {"restart still to come (this agent's id, helper running)", "1.5.0",
       R"({"phase":"restarting","target_version":"2.0.0","helper_pid":"{LIVE}","agent_pid":"{SELF}"})",
       {"installing:restarting agent service:90"}, true},
      {"restarted into a newer version", "2.0.1", R"({"phase":"restarting","target_version":"2.0.0"})",
       {"updated:agent updated successfully:100"}, false},
      {"unknown phase", "1.0.0", R"({"phase":"dancing"})", {}, true},
      {"undecodable", "1.0.0", R"({"phase":"error","message":"\q"})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.status;
    const std::string self = std::to_string(::getpid());
    for (auto [key, value] : {std::pair<std::string, std::string>{"{NOW}", wallNow()}, {"{OLD}", wallNow(31min)},
                              {"{LIVE}", self}, {"{SELF}", self}, {"{ENDED}", std::to_string(endedPid())}})
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    writeStatusFile(text);
    setCurrent(c.current);
    start();
    tick(3);
    auto evs = events();
    EXPECT_EQ(take(), c.want);
    EXPECT_EQ(fs::Exists(dir_ + "/status.json"), c.file_left);
    if (!evs.empty() && evs[0]["status"] == "error") {
      EXPECT_EQ(evs[0]["type"], "kavro_agent.update.error");
      EXPECT_EQ(evs[0]["error_detail"], evs[0]["message"]);
      EXPECT_EQ(evs[0]["log_path"], dir_ + "/update.log");
      if (std::string(c.name) == "helper failed") {
        EXPECT_EQ(evs[0]["log_excerpt"], "Installing kavro-agent\n* check_data_file_clashes: clash");
        EXPECT_EQ(*fs::ReadFile(dir_ + "/victim.ipk"), "keep") << "not a package of the manager's";
      } else {
        EXPECT_FALSE(evs[0].contains("log_excerpt"));
      }
    }
    m_->Stop();
    m_.reset();
    ::unlink((dir_ + "/status.json").c_str());
  }
  // Without a process id, silence is measured by this process's own clock, which does not jump:
  // the same report unchanged for 30 minutes.
  writeStatusFile(R"({"phase":"installing","target_version":"2.0.0","message":"installing update package"})");
  setCurrent("1.0.0");
  start();
  clock_.Advance(29min);
  EXPECT_EQ(take(), std::vector<std::string>{"installing:installing update package:80"});
  clock_.Advance(1min + 3s);
  EXPECT_EQ(take(), std::vector<std::string>{"error:update helper did not report:0"});
  EXPECT_FALSE(fs::Exists(dir_ + "/status.json"));
}

TEST_F(ManagerTest, HelperFailureClearsTheOfferAndItsPackage) {
  const std::string pkg = "package";
  PackageServer server(pkg);
  auto offerOf = [&](const char* version) {
    offer({{"target_version", version}, {"url", server.URL()}, {"sha256", sha256Hex(pkg)}, {"min_idle_seconds", 1}});
  };
  auto failHelper = [&](const char* version, const char* message) {
    auto st = *m_->readStatus();
    ASSERT_TRUE(st);
    writeStatusFile(std::string(R"({"phase":"error","target_version":")") + version + R"(","message":")" + message +
                    R"(","reported_at":")" + wallNow() + R"(","package_path":")" + st->PackagePath + "\"}");
  };
  start();
  offerOf("2.0.0");
  tick(2);
  ASSERT_EQ(spawned().size(), 1u);
  take();
  failHelper("2.0.0", "opkg install failed");
  tick();
  EXPECT_EQ(take(), std::vector<std::string>{"error:opkg install failed:0"});
  EXPECT_FALSE(m_->Pending());
  EXPECT_EQ(packages(), 0u);
  tick(10);
  EXPECT_EQ(server.requests.load(), 1) << "the failed offer is not tried again";
  EXPECT_TRUE(events().empty());

  // Offered again, it is installed again. This time the helper fails while the link is down,
  // and a newer offer arrives: the unreported failure holds every install off until it is out;
  // then the newer offer keeps its place.
  offerOf("2.0.0");
  tick(2);
  ASSERT_EQ(spawned().size(), 2u);
  setLink(false);
  failHelper("2.0.0", "Collected errors: clash");
  offerOf("2.1.0");
  tick(10);
  EXPECT_EQ(spawned().size(), 2u);
  EXPECT_EQ(server.requests.load(), 2);
  take();
  setLink(true);
  tick();
  EXPECT_EQ(take(), std::vector<std::string>{"error:Collected errors: clash:0"});
  EXPECT_EQ(packages(), 0u);
  ASSERT_TRUE(m_->Pending());
  EXPECT_EQ(m_->Pending()->Version, "2.1.0");
  tick(2);
  EXPECT_EQ(spawned().size(), 3u);
}

TEST_F(ManagerTest, PublishFailureIsLoggedAndTheOutcomeKept) {
  writeStatusFile(R"({"phase":"restarting","target_version":"2.0.0"})");
  setCurrent("2.0.0");
  // The probe says up, the send fails: the file stays for the next tick.
  std::atomic<int> calls{0};
  opts_.publish = [&](const Ctx&, const json::OrderedJson&, const WrittenFn& written) {
    ++calls;
    if (calls.load() == 1) return Error::New("not connected to Socket server");
    if (written) written(Error());
    return Error();
  };
  start();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(fs::Exists(dir_ + "/status.json"));
  tick();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(fs::Exists(dir_ + "/status.json"));
}

TEST_F(ManagerTest, TickerSleepsWhileThereIsNothingToWatch) {
  start();
  EXPECT_EQ(clock_.Pending(), 0u) << "no offer, no status file: no wake-ups";
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "3.0"}, {"url", "http://127.0.0.1:1/p.ipk"}});
  EXPECT_EQ(clock_.Pending(), 1u);
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "0.1"}, {"url", "http://x/p.ipk"}});
  tick();
  EXPECT_EQ(clock_.Pending(), 0u) << "the offer is gone";
  // A status file that appears later is seen with the next offer's ticks.
  writeStatusFile(R"({"phase":"restarting","target_version":"0.5"})");
  setLink(false);
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "0.2"}, {"url", "http://x/p.ipk"}});
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "4.0"}, {"url", "http://x/p.ipk"}});
  m_->HandleMessage(Background(), {{"type", kOfferType}, {"version", "0.2"}, {"url", "http://x/p.ipk"}});
  tick(3);
  EXPECT_EQ(clock_.Pending(), 1u) << "the status file waits for the link";
  setLink(true);
  take();
  tick(2);
  EXPECT_EQ(take(), std::vector<std::string>{"updated:agent updated successfully:100"});
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST(EventTypes, ForEveryState) {
  EXPECT_STREQ(eventTypeForState("offered"), "kavro_agent.update.offered");
  EXPECT_STREQ(eventTypeForState("updated"), "kavro_agent.update.completed");
  EXPECT_STREQ(eventTypeForState("up_to_date"), "kavro_agent.update.completed");
  EXPECT_STREQ(eventTypeForState("error"), "kavro_agent.update.error");
  EXPECT_STREQ(eventTypeForState("downloading"), "kavro_agent.update.state");
  EXPECT_STREQ(eventTypeForState("installing"), "kavro_agent.update.state");
}

}  // namespace
}  // namespace kavro::updater
