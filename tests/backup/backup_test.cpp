// Backup jobs against a `sysupgrade` stand-in on the search path and a real HTTP upload server
// on loopback: the endpoint's replies, every job outcome with its status, event and archive
// clean-up, the one-job rule, the manager's times on a manual clock, and the completion event
// over the real link to the panel stand-in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "backup/endpoint.h"
#include "backup/job.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/loop.h"
#include "core/process.h"
#include "core/text.h"
#include "http/server.h"
#include "socket/catalogue.h"
#include "socket/client.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/process_gone.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/long_lane.h"
#include "tests/testutil/refused_port.h"
#include "tests/api/fake_sender.h"
#include "tests/api/gate.h"
#include "tests/api/linked_client.h"
#include "tests/api/running_server.h"
#include "tests/api/test_client.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/testutil/eventually.h"

namespace kavro::backup {
namespace {

using agent::ActivityOf;
using agent::ModuleOptions;
using api::Request;
using api::ResponseWriter;
using apitest::BearerToken;
using apitest::Fetch;
using apitest::Gate;
using apitest::Reply;
using apitest::RunningServer;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Stands in for OpenWrt's tool: records its arguments, then behaves as the file "mode" in its
// directory says: "ok" writes an archive of "size" random bytes (a copy kept beside it),
// "fail" leaves a partial archive and exits 1, "none" exits 0 without an archive, "wait" waits
// for the file "release" first.
constexpr const char* kSysupgradeScript = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$@" >> "$dir/calls"
mode=$(cat "$dir/mode" 2>/dev/null || echo ok)
size=$(cat "$dir/size" 2>/dev/null || echo 4096)
if [ "$mode" = wait ]; then
  while [ ! -e "$dir/release" ]; do sleep 0.02; done
  mode=ok
fi
case "$mode" in
  fail) echo partial > "$3"; echo "Saving config files... failed: no space left"; exit 1 ;;
  none) exit 0 ;;
esac
head -c "$size" /dev/urandom > "$3"
cp "$3" "$dir/archive.copy"
echo "Saving config files..."
)";

// A PUT target on loopback that records what it received and answers a chosen status.
class UploadServer {
 public:
  struct Received {
    std::string method, path, content_type, content_length, body;
  };

  UploadServer() {
    http::Options opts;
    opts.limits.max_body_bytes = 64 << 20;
    store_ = [this](Request& r, ResponseWriter& w) {
      {
        std::lock_guard<std::mutex> l(mu_);
        received_.push_back({r.method, r.path, r.Header("Content-Type"), r.Header("Content-Length"), r.body});
      }
      w.WriteHeader(status.load());
      w.Write("stored\n");
    };
    http_ = std::make_unique<http::Server>(
        "127.0.0.1:0", [this](const Request&) { return http::Dispatch{&store_, true, false}; }, opts);
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { http_->Listen(std::move(done)); }));
    port_ = http_->Port();
  }
  ~UploadServer() {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    testutil::AwaitDone([&](auto done) { http_->Shutdown(ctx, std::move(done)); });
    cancel();
  }
  std::string URL(const std::string& path = "/upload/backup.tar.gz?sig=abc") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Received> Uploads() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  std::atomic<int> status{200};

 private:
  http::Handler store_;
  std::unique_ptr<http::Server> http_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Received> received_;
};


class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavro-backup-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tool_dir_ = dir_ + "/bin";
    ASSERT_FALSE(fs::MkdirAll(tool_dir_, 0755));
    ASSERT_FALSE(fs::WriteFile(tool_dir_ + "/sysupgrade", kSysupgradeScript, 0755));
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (tool_dir_ + ":" + old_path_).c_str(), 1);
    // Loopback uploads never go through a proxy from the environment.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    archive_ = dir_ + "/router_backup.tar.gz";
    opts_.archive_path = archive_;
    opts_.upload_timeout = 20s;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  void setMode(const std::string& mode, size_t size = 4096) {
    ASSERT_FALSE(fs::WriteFile(tool_dir_ + "/mode", mode, 0644));
    ASSERT_FALSE(fs::WriteFile(tool_dir_ + "/size", std::to_string(size), 0644));
  }
  void release() { ASSERT_FALSE(fs::WriteFile(tool_dir_ + "/release", "", 0644)); }
  std::string calls() {
    auto c = fs::ReadFile(tool_dir_ + "/calls");
    return c ? *c : "";
  }
  // Whether a process runs the stand-in, as the kernel lists them (a zombie runs nothing).
  bool toolRunning() const {
    const std::string tool = tool_dir_ + "/sysupgrade";
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto cmdline = fs::ReadFile(e.path().string() + "/cmdline");
      if (cmdline.ok() && cmdline->find(tool) != std::string::npos &&
          testutil::ProcessRunning(static_cast<pid_t>(std::stol(name))))
        return true;
    }
    return false;
  }
  std::string archiveCopy() {
    auto c = fs::ReadFile(tool_dir_ + "/archive.copy", 64 << 20);
    return c ? *c : "";
  }

  // Runs the body of an accepted job and waits for its end.
  static void perform(Jobs& jobs, const std::string& url) {
    auto ended = std::make_shared<std::promise<void>>();
    auto f = ended->get_future();
    jobs.performBackup(url, [ended] { ended->set_value(); });
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "the job did not end";
  }

  static bool waitIdle(const BackupManager& m, std::chrono::milliseconds timeout = 30s) {
    return testutil::Eventually([&] { return m.Status().State == JobState::Idle; }, timeout, 10ms);
  }

  std::string dir_, tool_dir_, old_path_, archive_;
  Options opts_;
};

bool isRFC3339UTCSeconds(const std::string& s) {
  // 2024-05-01T12:00:00Z
  return s.size() == 20 && s[4] == '-' && s[10] == 'T' && s[19] == 'Z' && ParseRFC3339(s).has_value();
}

TEST_F(BackupTest, JobOutcomes) {
  UploadServer upload;
  struct Case {
    const char* name;
    const char* mode;
    size_t size;
    int upload_status;
    std::string url;
    std::string status_error;  // exact, or a prefix when prefix_only
    std::string event_error;
    bool prefix_only;
    bool uploaded;
    bool archive_left;
  };
  testutil::RefusedPort refused;
  const std::string closed = refused.URL() + "/x";
  const std::vector<Case> cases = {
      {"success", "ok", 4096, 200, upload.URL(), "", "", false, true, false},
      {"success with 201", "ok", 10, 201, upload.URL(), "", "", false, true, false},
      {"larger than any buffer", "ok", 6 << 20, 204, upload.URL(), "", "", false, true, false},
      {"empty archive", "ok", 0, 200, upload.URL(), "", "", false, true, false},
      {"server refuses", "ok", 4096, 403, upload.URL(), "upload returned status 403", "Upload returned status 403",
       false, true, false},
      {"server fails", "ok", 100, 500, upload.URL(), "upload returned status 500", "Upload returned status 500",
       false, true, false},
      {"redirect is not success", "ok", 100, 307, upload.URL(), "upload returned status 307",
       "Upload returned status 307", false, true, false},
      {"generation fails", "fail", 0, 200, upload.URL(), "generation failed: exit status 1",
       "Generation failed: exit status 1", false, false, true},
      {"tool leaves no archive", "none", 0, 200, upload.URL(),
       "open archive failed: open " + archive_ + ": no such file or directory",
       "Open archive failed: open " + archive_ + ": no such file or directory", false, false, false},
      {"unreachable", "ok", 100, 200, closed, "upload failed: ", "Upload failed: ", true, false, false},
      {"unsupported scheme", "ok", 100, 200, "ftp://127.0.0.1/x", "upload failed: unsupported protocol scheme \"ftp\"",
       "Upload failed: unsupported protocol scheme \"ftp\"", false, false, false},
      {"unparsable url", "ok", 100, 200, "http://[::1/x", "create upload request failed: parse url: ",
       "Create upload request failed: parse url: ", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setMode(c.mode, c.size);
    ::unlink((tool_dir_ + "/calls").c_str());
    ::unlink((tool_dir_ + "/archive.copy").c_str());
    ::unlink(archive_.c_str());
    upload.status = c.upload_status;
    size_t uploads_before = upload.Uploads().size();

    auto sender = std::make_shared<apitest::RecordingSender>();
    auto backups = Jobs::New(sender, apitest::kTestToken, opts_);
    ASSERT_TRUE(backups->Manager().TryStart().has_value());
    perform(*backups, c.url);

    EXPECT_EQ(calls(), "-k -b " + archive_ + "\n");
    BackupStatus st = backups->Manager().Status();
    EXPECT_EQ(st.State, JobState::Idle);
    EXPECT_TRUE(isRFC3339UTCSeconds(st.StartedAt)) << st.StartedAt;
    EXPECT_TRUE(isRFC3339UTCSeconds(st.CompletedAt)) << st.CompletedAt;
    EXPECT_EQ(st.UpdatedAt, st.CompletedAt);

    auto sent = sender->Sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& ev = sent[0];
    EXPECT_EQ(ev["type"], "kavro_agent.backup.completed");
    EXPECT_EQ(ev["token"], apitest::kTestToken);
    bool success = c.status_error.empty();
    EXPECT_EQ(ev["success"], success);
    if (success) {
      EXPECT_EQ(st.Error, "");
      EXPECT_FALSE(ev.contains("error"));
      EXPECT_EQ(json::Encode(ev), std::string(R"({"success":true,"token":")") + apitest::kTestToken +
                                      R"(","type":"kavro_agent.backup.completed"})");
    } else if (c.prefix_only) {
      EXPECT_TRUE(text::HasPrefix(st.Error, c.status_error)) << st.Error;
      EXPECT_GT(st.Error.size(), c.status_error.size());
      ASSERT_TRUE(ev.contains("error"));
      std::string e = ev["error"];
      EXPECT_TRUE(text::HasPrefix(e, c.event_error)) << e;
      // The event carries the same cause as the status.
      EXPECT_EQ(e.substr(c.event_error.size()), st.Error.substr(c.status_error.size()));
    } else {
      EXPECT_EQ(st.Error, c.status_error);
      EXPECT_EQ(ev["error"], c.event_error);
    }

    auto got = upload.Uploads();
    if (c.uploaded) {
      ASSERT_EQ(got.size(), uploads_before + 1);
      const auto& put = got.back();
      EXPECT_EQ(put.method, "PUT");
      EXPECT_EQ(put.path, "/upload/backup.tar.gz");
      EXPECT_EQ(put.content_type, "application/gzip");
      EXPECT_EQ(put.content_length, std::to_string(c.size));
      EXPECT_EQ(put.body.size(), c.size);
      EXPECT_TRUE(put.body == archiveCopy()) << "uploaded bytes differ from the archive";
    } else {
      EXPECT_EQ(got.size(), uploads_before);
    }
    EXPECT_EQ(fs::Exists(archive_), c.archive_left);
  }
}

TEST_F(BackupTest, UploadURLNeverAppearsInErrors) {
  setMode("ok", 10);
  auto sender = std::make_shared<apitest::RecordingSender>();
  auto backups = Jobs::New(sender, apitest::kTestToken, opts_);
  backups->Manager().Start();
  const std::string secret = "X-Amz-Signature=deadbeefcafe";
  testutil::RefusedPort refused;
  perform(*backups, refused.URL() + "/b?" + secret);
  EXPECT_EQ(backups->Manager().Status().Error.find(secret), std::string::npos);
  ASSERT_TRUE(sender->WaitFor(1, 1s));
  EXPECT_EQ(std::string(sender->Sent()[0]["error"]).find(secret), std::string::npos);
}

TEST_F(BackupTest, JobWithoutLinkOrWithAFailingLinkStillCompletes) {
  UploadServer upload;
  setMode("ok", 100);
  {
    auto backups = Jobs::New(nullptr, apitest::kTestToken, opts_);
    backups->Manager().Start();
    perform(*backups, upload.URL());
    EXPECT_EQ(backups->Manager().Status().State, JobState::Idle);
    EXPECT_EQ(backups->Manager().Status().Error, "");
    EXPECT_EQ(upload.Uploads().size(), 1u);
  }
  {
    auto sender = std::make_shared<apitest::RecordingSender>();
    sender->connected = false;
    auto backups = Jobs::New(sender, apitest::kTestToken, opts_);
    backups->Manager().Start();
    perform(*backups, upload.URL());
    EXPECT_EQ(backups->Manager().Status().State, JobState::Idle);
    EXPECT_EQ(backups->Manager().Status().Error, "");
    EXPECT_EQ(sender->Sent().size(), 1u);  // tried once, not queued or retried
    EXPECT_EQ(upload.Uploads().size(), 2u);
  }
  EXPECT_FALSE(fs::Exists(archive_));
}

TEST_F(BackupTest, EndpointRefusesBadRequestsWithoutStartingAJob) {
  auto sender = std::make_shared<apitest::RecordingSender>();
  ModuleOptions so;
  so.backup = opts_;
  RunningServer srv(sender, so);
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string invalid = R"({"error":{"code":"invalid_request","message":"Invalid request body"}})" "\n";
  const std::string missing = R"({"error":{"code":"missing_url","message":"Missing url parameter"}})" "\n";
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405, "Method not allowed\n"},
      {"PUT", "PUT", R"({"url":"http://127.0.0.1/x"})", 405, "Method not allowed\n"},
      {"empty body", "POST", "", 400, invalid},
      {"white space only", "POST", "  \n", 400, invalid},
      {"malformed", "POST", "{\"url\":", 400, invalid},
      {"url of the wrong type", "POST", R"({"url":5})", 400, invalid},
      {"array", "POST", "[]", 400, invalid},
      {"text", "POST", "\"http://x\"", 400, invalid},
      {"empty object", "POST", "{}", 400, missing},
      {"null", "POST", "null", 400, missing},
      {"empty url", "POST", R"({"url":""})", 400, missing},
      {"null url", "POST", R"({"url":null})", 400, missing},
      {"only unknown keys", "POST", R"({"target":"http://x"})", 400, missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Fetch(srv.port(), c.method, "/backup/start", {{"Authorization", BearerToken()}}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("content-type"), c.status == 405 ? "text/plain; charset=utf-8" : "application/json");
  }
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(srv.modules().BackupJobs().Manager().Status().State, JobState::Idle);
  EXPECT_TRUE(srv.modules().Activity().Idle);
  EXPECT_TRUE(sender->Sent().empty());
}

TEST_F(BackupTest, OneJobAtATimeAndActivityWhileItRuns) {
  UploadServer upload;
  setMode("wait", 512);
  auto sender = std::make_shared<apitest::RecordingSender>();
  ModuleOptions so;
  so.backup = opts_;
  RunningServer srv(sender, so);
  EXPECT_TRUE(ActivityOf(&srv.modules()).Idle);

  // Several clients at the same instant: exactly one job is accepted.
  constexpr int kClients = 8;
  std::latch go(kClients);
  std::vector<Reply> replies(kClients);
  std::vector<std::thread> ts;
  const std::string body = R"({"url":")" + upload.URL() + R"(","extra":1})";
  for (int i = 0; i < kClients; ++i) {
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      replies[i] = Fetch(srv.port(), "POST", "/backup/start", {{"Authorization", BearerToken()}}, body);
    });
  }
  for (auto& t : ts) t.join();
  int accepted = 0, busy = 0;
  for (const auto& r : replies) {
    if (r.status == 202) {
      ++accepted;
      EXPECT_EQ(r.body, R"({"message":"Backup generation and upload started","status":"queued"})" "\n");
    } else if (r.status == 409) {
      ++busy;
      EXPECT_EQ(r.body, R"({"error":{"code":"backup_running","message":"Backup already running"}})" "\n");
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(busy, kClients - 1);

  ActivitySnapshot a = srv.modules().Activity();
  EXPECT_FALSE(a.Idle);
  EXPECT_EQ(a.Reasons, std::vector<std::string>{"backup running"});
  EXPECT_EQ(srv.modules().BackupJobs().Manager().Status().State, JobState::Running);

  release();
  ASSERT_TRUE(sender->WaitFor(1));
  EXPECT_EQ(sender->Sent()[0]["success"], true);
  ASSERT_TRUE(waitIdle(srv.modules().BackupJobs().Manager()));
  EXPECT_TRUE(srv.modules().Activity().Idle);
  EXPECT_TRUE(srv.modules().Activity().Reasons.empty());
  EXPECT_EQ(upload.Uploads().size(), 1u);
  EXPECT_FALSE(fs::Exists(archive_));

  // Once idle again, the next job is accepted.
  setMode("ok", 16);
  EXPECT_EQ(Fetch(srv.port(), "POST", "/backup/start", {{"Authorization", BearerToken()}}, body).status, 202);
  ASSERT_TRUE(sender->WaitFor(2));
  ASSERT_TRUE(waitIdle(srv.modules().BackupJobs().Manager()));
}

TEST_F(BackupTest, ActivityNamesEveryRunningJobInItsFixedOrder) {
  UploadServer upload;
  setMode("wait", 16);
  Gate tuya_gate;
  ModuleOptions so;
  so.backup = opts_;
  // A network scan that runs until the test ends it.
  std::mutex scan_mu;
  scanner::ScanDone end_scan;
  so.scan.jobs.scan_subnet = [&](const Ctx&, const std::string&, const std::string&, scanner::ProgressFn,
                                 scanner::DeviceFn, scanner::ScanDone done) {
    std::lock_guard l(scan_mu);
    end_scan = std::move(done);
  };
  so.scan.jobs.is_connected = [] { return true; };
  so.scan.jobs.publish = [](const Ctx&, const json::OrderedJson&) { return Error(); };
  so.tuya.jobs.enumerate = [](netinfo::InterfacesDone done) { done(std::vector<netinfo::NetworkInterface>{}); };
  so.tuya.jobs.discover = [&](Duration, tuya::ScanDone done) {
    tuya_gate.WaitOpen(30s);
    done(tuya::CacheSnapshot{});
  };
  auto sender = std::make_shared<apitest::RecordingSender>();
  RunningServer srv(sender, so);
  agent::Modules& s = srv.modules();
  auto wantReasons = [&](std::vector<std::string> want) {
    ActivitySnapshot a = s.Activity();
    EXPECT_EQ(a.Reasons, want);
    EXPECT_EQ(a.Idle, want.empty());
  };
  wantReasons({});

  // Started in the reverse of the reporting order: the order is fixed, not first-come.
  ASSERT_EQ(Fetch(srv.port(), "POST", "/backup/start", {{"Authorization", BearerToken()}},
                  R"({"url":")" + upload.URL() + R"("})").status, 202);
  wantReasons({"backup running"});
  ASSERT_FALSE(s.TuyaScans().Start().second);
  wantReasons({"tuya scan running", "backup running"});
  ASSERT_FALSE(s.Scans().Start("192.0.2.0/24", "", Duration::zero()).second);
  wantReasons({"network scan running", "tuya scan running", "backup running"});

  tuya_gate.Open();
  ASSERT_TRUE(testutil::Eventually([&] { return !s.TuyaScans().Running(); }, 10s));
  wantReasons({"network scan running", "backup running"});
  release();
  ASSERT_TRUE(waitIdle(s.BackupJobs().Manager()));
  wantReasons({"network scan running"});
  {
    std::lock_guard l(scan_mu);
    end_scan(std::vector<scanner::Device>{});
  }
  ASSERT_TRUE(testutil::Eventually([&] { return !s.Scans().Running(); }, 10s));
  wantReasons({});
}

TEST_F(BackupTest, UploadGivesUpAtItsTimeLimit) {
  // A peer that takes the connection and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  setMode("ok", 100);
  opts_.upload_timeout = 300ms;
  auto sender = std::make_shared<apitest::RecordingSender>();
  auto jobs = Jobs::New(sender, apitest::kTestToken, opts_);
  ASSERT_TRUE(jobs->Manager().TryStart());
  auto start = Clock::now();
  perform(*jobs, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/slow?sig=abc");
  ::close(fd);
  EXPECT_LT(Clock::now() - start, 10s);
  BackupStatus st = jobs->Manager().Status();
  EXPECT_EQ(st.State, JobState::Idle);
  EXPECT_TRUE(text::HasPrefix(st.Error, "upload failed: ")) << st.Error;
  ASSERT_EQ(sender->Sent().size(), 1u);
  EXPECT_EQ(sender->Sent()[0]["error"], "Upload failed: " + st.Error.substr(std::string("upload failed: ").size()));
  EXPECT_FALSE(fs::Exists(archive_));
}

TEST_F(BackupTest, HungArchiveToolIsKilledAtItsTimeLimit) {
  UploadServer upload;
  setMode("wait", 100);  // waits for a release that never comes in time
  opts_.archive_timeout = 300ms;
  auto sender = std::make_shared<apitest::RecordingSender>();
  auto jobs = Jobs::New(sender, apitest::kTestToken, opts_);
  ASSERT_TRUE(jobs->Start(upload.URL()));
  ASSERT_TRUE(waitIdle(jobs->Manager(), 10s)) << "the job outlived its archive limit";
  BackupStatus st = jobs->Manager().Status();
  EXPECT_EQ(st.Error, "generation failed: context deadline exceeded");
  ASSERT_TRUE(sender->WaitFor(1, 5s));
  EXPECT_EQ(sender->Sent()[0]["error"], "Generation failed: context deadline exceeded");
  EXPECT_EQ(sender->Sent()[0]["success"], false);
  EXPECT_TRUE(upload.Uploads().empty());
  // The tool is gone: released now, it makes no archive any more.
  EXPECT_TRUE(testutil::Eventually([&] { return !toolRunning(); }, 5s)) << "the archive tool survived its limit";
  release();
  EXPECT_FALSE(fs::Exists(archive_));
  // And the next job is accepted.
  setMode("ok", 16);
  EXPECT_TRUE(jobs->Start(upload.URL()));
  ASSERT_TRUE(waitIdle(jobs->Manager()));
  EXPECT_EQ(jobs->Manager().Status().Error, "");
}

// A job holds no pool thread: with every long-job thread taken (a hung Tuya sync, another
// module's scan) the archive is still made and uploaded, and the route answers on the loop.
TEST_F(BackupTest, JobRunsWhileLongJobsHoldThePoolAndTheRouteOnTheLoop) {
  UploadServer upload;
  setMode("ok", 16);
  testutil::LongLaneHeld lane;
  ASSERT_TRUE(lane.Holding());

  auto module = NewBackupModule(nullptr, apitest::kTestToken, opts_);
  auto routes = module->Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].path, "/backup/start");
  EXPECT_TRUE(routes[0].mode.on_loop);
  EXPECT_EQ(module->Busy(), std::nullopt);

  ASSERT_TRUE(module->BackupJobs().Start(upload.URL()));
  EXPECT_EQ(module->Busy(), std::optional<std::string>("backup running"));
  EXPECT_FALSE(module->BackupJobs().Start(upload.URL()));
  ASSERT_TRUE(waitIdle(module->BackupJobs().Manager()));
  EXPECT_EQ(lane.Held(), static_cast<int>(loop::kLongThreads)) << "the long jobs still run";
  EXPECT_EQ(module->BackupJobs().Manager().Status().Error, "");
  EXPECT_EQ(module->Busy(), std::nullopt);
  EXPECT_EQ(upload.Uploads().size(), 1u);
}

TEST(BackupManagerClock, TimesAndOutcomesOfTheStatus) {
  ManualTime clock;
  BackupManager m(&clock);
  EXPECT_EQ(json::Encode(m.Status().ToJSON()), R"({"state":"idle"})");
  auto started = m.TryStart();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->State, JobState::Running);
  EXPECT_EQ(started->StartedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(started->UpdatedAt, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(m.TryStart()) << "a second job while one runs";
  EXPECT_TRUE(m.Running());

  clock.Advance(std::chrono::seconds(5));
  BackupStatus done = m.Complete(Error::Wrap("upload failed", Error::New("boom")));
  EXPECT_EQ(done.State, JobState::Idle);
  EXPECT_EQ(done.StartedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(done.CompletedAt, "2026-01-01T00:00:05Z");
  EXPECT_EQ(done.UpdatedAt, done.CompletedAt);
  EXPECT_EQ(json::Encode(m.Status().ToJSON()),
            R"({"state":"idle","started_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:05Z",)"
            R"("completed_at":"2026-01-01T00:00:05Z","error":"upload failed: boom"})");

  // The next job starts from a clean record; Start replaces even a running one.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(m.TryStart());
  EXPECT_EQ(m.Status().Error, "");
  EXPECT_EQ(m.Status().CompletedAt, "");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(m.Start().StartedAt, "2026-01-01T00:00:07Z");
  EXPECT_EQ(m.Complete(Error()).Error, "");
}

TEST(BackupActivity, MissingModulesAreIdle) {
  ActivitySnapshot a = ActivityOf(nullptr);
  EXPECT_TRUE(a.Idle);
  EXPECT_TRUE(a.Reasons.empty());
}

TEST_F(BackupTest, CompletionEventReachesThePanelOverTheLink) {
  panelstandin::Standin panel;
  ASSERT_FALSE(panel.Start());
  auto client = apitest::LinkedClient(panel.URL());
  ASSERT_TRUE(client);

  UploadServer upload;
  upload.status = 403;
  setMode("ok", 64);
  ModuleOptions so;
  so.backup = opts_;
  {
    RunningServer srv(client, so);
    Reply r = Fetch(srv.port(), "POST", "/backup/start", {{"Authorization", BearerToken()}},
                    R"({"url":")" + upload.URL() + R"("})");
    ASSERT_EQ(r.status, 202);
    ASSERT_TRUE(panel.WaitForClientEvents(1, 30s));
    ASSERT_TRUE(waitIdle(srv.modules().BackupJobs().Manager()));
  }
  auto events = panel.ClientEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "client-kavro-agent");
  EXPECT_EQ(events[0].channel, "agent.lifecycle");
  ASSERT_TRUE(events[0].data.is_string());
  EXPECT_EQ(events[0].data.get<std::string>(),
            std::string(R"({"error":"Upload returned status 403","success":false,"token":")") + apitest::kTestToken +
                R"(","type":"kavro_agent.backup.completed"})");
  EXPECT_FALSE(fs::Exists(archive_));
  testutil::AwaitDone([&](auto done) { client->Stop(std::move(done)); });
}

}  // namespace
}  // namespace kavro::backup
