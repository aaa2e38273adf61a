// The scan module's endpoints: every reply of their tables, written through a recording reply
// writer; the routes with how they run, and the module's activity reason.
#include <gtest/gtest.h>

#include <atomic>

#include "scanner/endpoints.h"
#include "tests/scanner/job_fakes.h"

namespace kavro::scanner {
namespace {

using api::Handler;
using scantest::MakeRequest;
using scantest::RecordingWriter;
using scantest::ScanSender;

constexpr const char* kToken = "agent-0123456789abcdef0123456789abcdef";

class ScanHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScanManager::Deps deps;
    deps.scan_subnet = scan.Fn();
    deps.ping = pings.Fn();
    manager = ScanManager::New(sender, kToken, deps);
    endpoints = std::make_shared<ScanEndpoints>(manager);
  }
  void TearDown() override {
    if (manager->Running()) {
      manager->Cancel();
      sender->WaitFinal();
    }
  }
  RecordingWriter call(const Handler& h, const std::string& method, const std::string& body = "") {
    auto r = MakeRequest(method, "", body);
    RecordingWriter w;
    w.ctx = r.ctx;
    h(r, w);
    EXPECT_TRUE(w.WaitEnded()) << "a detached reply is completed";
    return w;
  }
  Handler route(const std::string& path) {
    for (auto& rt : endpoints->Routes())
      if (rt.path == path) return rt.handler;
    ADD_FAILURE() << "no route " << path;
    return nullptr;
  }

  scantest::FakeScan scan;
  scantest::FakePings pings;
  std::shared_ptr<ScanSender> sender = std::make_shared<ScanSender>();
  std::shared_ptr<ScanManager> manager;
  std::shared_ptr<ScanEndpoints> endpoints;
};

void expectError(const RecordingWriter& w, int status, const std::string& code, const std::string& message) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n");
}

void expectMethodNotAllowed(const RecordingWriter& w) {
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.at("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "Method not allowed\n");
}

TEST_F(ScanHandlersTest, RoutesInTableOrderAndTheirModes) {
  std::vector<std::string> paths, on_loop;
  for (auto& rt : endpoints->Routes()) {
    paths.push_back(rt.path);
    if (rt.mode.on_loop) on_loop.push_back(rt.path);
    EXPECT_FALSE(rt.mode.stream_body) << rt.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/scan", "/scan/status", "/scan/ping", "/scan/port-check"}));
  // The probes block and starting a scan starts nmap: only the status read runs on the loop.
  EXPECT_EQ(on_loop, (std::vector<std::string>{"/scan/status", "/scan/ping", "/scan/port-check"}));
}

TEST_F(ScanHandlersTest, BusyWhileAScanRuns) {
  EXPECT_EQ(endpoints->Busy(), std::nullopt);
  ASSERT_FALSE(manager->Start("10.0.0.0/24", "", Duration::zero()).second);
  EXPECT_EQ(endpoints->Busy(), std::optional<std::string>("network scan running"));
  manager->Cancel();
  ASSERT_TRUE(sender->WaitFinal());
  EXPECT_EQ(endpoints->Busy(), std::nullopt);
}

TEST_F(ScanHandlersTest, ScanStartRefusals) {
  struct Case {
    std::string body, code, message;
  } cases[] = {
      {"", "invalid_request", "Invalid request body"},
      {"[1]", "invalid_request", "Invalid request body"},
      {"{\"subnet\":", "invalid_request", "Invalid request body"},
      {R"({"subnet":24})", "invalid_request", "Invalid request body"},
      {R"({"subnet":"10.0.0.0/24","ttl":"60"})", "invalid_request", "Invalid request body"},
      {R"({"subnet":"10.0.0.0/24","target_interface":false})", "invalid_request", "Invalid request body"},
      {R"({"subnet":""})", "missing_subnet", "Missing subnet"},
      {R"({"other":"x"})", "missing_subnet", "Missing subnet"},
  };
  for (const auto& c : cases) {
    auto w = call(route("/scan"), "POST", c.body);
    SCOPED_TRACE(c.body);
    expectError(w, 400, c.code, c.message);
  }
  EXPECT_EQ(manager->Status().State, JobState::Idle);
}

TEST_F(ScanHandlersTest, ScanStartCancelAndStatus) {
  scantest::LogCapture log;
  auto status = call(route("/scan/status"), "GET");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, std::string(R"({"data":{"type":"kavro_agent.network_scan_progress","token":")") + kToken +
                             R"(","scan_id":"","state":"idle","subnet":"","progress_pct":0,"devices_found":0,)"
                             R"("ttl_seconds":0,"socket_connected":true}})" + "\n");

  // Nothing to cancel yet.
  expectError(call(route("/scan"), "DELETE"), 409, "no_active_scan", "No active scan to cancel");

  auto started = call(route("/scan"), "POST", R"({"subnet":"10.0.0.0/24","target_interface":" br-lan ","extra":1})");
  EXPECT_EQ(started.status, 202);
  auto data = started.JSON()["data"];
  EXPECT_EQ(data["state"], "running");
  EXPECT_EQ(data["interface"], " br-lan ");  // as given
  EXPECT_EQ(data["ttl_seconds"], 900);
  EXPECT_NE(log.Text().find("msg=\"Network scan started\" subnet=10.0.0.0/24 ttl_seconds=900"), std::string::npos)
      << log.Text();

  // A second start while running: 409 with the running record beside the message.
  auto again = call(route("/scan"), "POST", R"({"subnet":"10.1.0.0/24","ttl":60})");
  EXPECT_EQ(again.status, 409);
  auto body = again.JSON();
  EXPECT_EQ(body["message"], "scan already running");
  EXPECT_EQ(body["data"]["scan_id"], data["scan_id"]);
  EXPECT_EQ(body["data"]["subnet"], "10.0.0.0/24");
  EXPECT_EQ(again.body.find("{\"data\":"), 0u);  // wrapper members in alphabetical order

  auto running = call(route("/scan/status"), "GET");
  EXPECT_EQ(running.JSON()["data"]["state"], "running");

  auto cancelled = call(route("/scan"), "DELETE");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.JSON()["data"]["state"], "running");
  EXPECT_EQ(cancelled.JSON()["data"]["message"], "Scan cancellation requested");
  ASSERT_TRUE(sender->WaitFinal());
  auto after = call(route("/scan/status"), "GET").JSON()["data"];
  EXPECT_EQ(after["state"], "cancelled");
  EXPECT_EQ(after["error_code"], "cancelled");

  // A given ttl is used as whole seconds.
  auto ttl = call(route("/scan"), "POST", R"({"subnet":"10.0.0.0/24","ttl":60})");
  EXPECT_EQ(ttl.JSON()["data"]["ttl_seconds"], 60);
  sender->Clear();
  call(route("/scan"), "DELETE");
  ASSERT_TRUE(sender->WaitFinal());

  // Absurd lifetimes are cut instead of overflowing the deadline.
  auto huge = call(route("/scan"), "POST", R"({"subnet":"10.0.0.0/24","ttl":9223372036854775807})");
  EXPECT_EQ(huge.status, 202);
  EXPECT_EQ(huge.JSON()["data"]["ttl_seconds"], kMaxScanLifetimeSeconds);
  EXPECT_TRUE(manager->Running());
}

TEST_F(ScanHandlersTest, ScanRefusedWithoutLink) {
  sender->connected = false;
  auto w = call(route("/scan"), "POST", R"({"subnet":"10.0.0.0/24"})");
  expectError(w, 503, "socket_unavailable", "Socket connection is not established; refusing to start invisible scan");
  auto status = call(route("/scan/status"), "GET").JSON()["data"];
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["socket_connected"], false);
}

TEST_F(ScanHandlersTest, MethodsNotAllowed) {
  struct Case {
    std::string path, method;
  } cases[] = {{"/scan", "GET"},       {"/scan", "PUT"},        {"/scan/status", "POST"},
               {"/scan/ping", "GET"},  {"/scan/port-check", "DELETE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.method);
    expectMethodNotAllowed(call(route(c.path), c.method, R"({"subnet":"x","ip":"y"})"));
  }
}

TEST_F(ScanHandlersTest, Ping) {
  struct Call {
    std::string ip, iface;
    int count = 0, timeout = 0;
    std::optional<Duration> remaining;
  } got;
  Result<PingResult> reply = PingResult{true, 0.5};
  endpoints->ping = [&](const Ctx& ctx, const std::string& ip, int count, int timeout, const std::string& iface,
                        PingDone done) {
    got = {ip, iface, count, timeout, ctx->Remaining()};
    done(reply);
  };
  struct Case {
    std::string body, code;
  } refusals[] = {{"", "invalid_request"},
                  {R"({"ip":7})", "invalid_request"},
                  {R"({"ip":"10.0.0.1","count":"3"})", "invalid_request"},
                  {R"({"ip":"10.0.0.1","iface":1})", "invalid_request"},
                  {R"({"ip":""})", "missing_ip"},
                  {R"({"count":3})", "missing_ip"}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    expectError(call(route("/scan/ping"), "POST", c.body), 400, c.code,
                c.code == "missing_ip" ? "Missing ip" : "Invalid request body");
  }

  auto w = call(route("/scan/ping"), "POST", R"({"ip":"10.0.0.1","count":0,"timeout":0,"iface":"auto"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"data\":{\"success\":true,\"avg_ms\":0.5}}\n");
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.timeout, 2);
  EXPECT_EQ(got.iface, "auto");
  ASSERT_TRUE(got.remaining);
  EXPECT_LE(*got.remaining, std::chrono::seconds(15));
  EXPECT_GT(*got.remaining, std::chrono::seconds(14));

  call(route("/scan/ping"), "POST", R"({"ip":"10.0.0.1","count":4,"timeout":3})");
  EXPECT_EQ(got.count, 4);
  EXPECT_EQ(got.timeout, 3);

  reply = PingResult{false, std::nullopt};
  EXPECT_EQ(call(route("/scan/ping"), "POST", R"({"ip":"10.0.0.9"})").body, "{\"data\":{\"success\":false}}\n");

  scantest::LogCapture log;
  reply = Error::New("failed to run ping: exec: \"ping\": executable file not found in $PATH");
  expectError(call(route("/scan/ping"), "POST", R"({"ip":"10.0.0.1"})"), 500, "ping_failed", "Failed to run ping");
  EXPECT_NE(log.Text().find("level=ERROR msg=\"Ping failed\" error=\"failed to run ping: exec: \\\"ping\\\": executable "
                            "file not found in $PATH\" ip=10.0.0.1"),
            std::string::npos)
      << log.Text();
}

// The probes run on the loop and nothing waits for them: the handler returns at once and the
// reply follows the probe's report. A client that goes away ends the probe, as does the limit.
TEST_F(ScanHandlersTest, PingEndsWithTheClient) {
  struct Held {
    std::mutex mu;
    Ctx ctx;
    PingDone done;
  };
  auto held = std::make_shared<Held>();
  endpoints->ping = [held](const Ctx& ctx, const std::string&, int, int, const std::string&, PingDone done) {
    {
      std::lock_guard lk(held->mu);
      held->ctx = ctx;
      held->done = done;
    }
    // A ping killed by its context reports no reply.
    ctx->OnDone([done] { loop::Post([done] { done(PingResult{false, std::nullopt}); }); });
  };
  auto [client, gone] = WithCancel(Background());
  auto r = MakeRequest("POST", "/scan/ping", R"({"ip":"10.0.0.1","count":100})");
  r.ctx = client;
  RecordingWriter w;
  w.ctx = client;
  route("/scan/ping")(r, w);
  EXPECT_TRUE(w.detached);
  EXPECT_FALSE(w.WaitEnded(std::chrono::milliseconds(0))) << "the reply waits for the probe";
  {
    std::lock_guard lk(held->mu);
    ASSERT_TRUE(held->ctx);
    EXPECT_FALSE(held->ctx->Done());
  }
  gone();
  ASSERT_TRUE(w.WaitEnded());
  EXPECT_EQ(w.body, "{\"data\":{\"success\":false}}\n");

  // And with the endpoint's limit.
  endpoints->ping_limit = std::chrono::milliseconds(100);
  auto w2 = call(route("/scan/ping"), "POST", R"({"ip":"10.0.0.1"})");
  EXPECT_EQ(w2.body, "{\"data\":{\"success\":false}}\n");
}

TEST_F(ScanHandlersTest, PortCheck) {
  std::optional<Duration> remaining;
  std::string ip;
  Result<PortCheckResult> reply = PortCheckResult{{22}, {}, {}};
  endpoints->port_check = [&](const Ctx& ctx, const std::string& target, PortCheckDone done) {
    remaining = ctx->Remaining();
    ip = target;
    done(reply);
  };
  expectError(call(route("/scan/port-check"), "POST", ""), 400, "invalid_request", "Invalid request body");
  expectError(call(route("/scan/port-check"), "POST", R"({"ip":["x"]})"), 400, "invalid_request",
              "Invalid request body");
  expectError(call(route("/scan/port-check"), "POST", R"({"ip":""})"), 400, "missing_ip", "Missing ip");

  auto w = call(route("/scan/port-check"), "POST", R"({"ip":"-10.0.0.1"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"open\":[22],\"filtered\":null,\"closed\":null}\n");  // no "data" wrapper
  EXPECT_EQ(ip, "-10.0.0.1");
  ASSERT_TRUE(remaining);
  EXPECT_LE(*remaining, std::chrono::seconds(30));
  EXPECT_GT(*remaining, std::chrono::seconds(29));

  scantest::LogCapture log;
  reply = Error::New("failed to run port check: signal: killed");
  expectError(call(route("/scan/port-check"), "POST", R"({"ip":"10.0.0.1"})"), 500, "port_check_failed",
              "Failed to run port check");
  EXPECT_NE(log.Text().find("level=ERROR msg=\"Port check failed\" error=\"failed to run port check: signal: killed\" "
                            "ip=10.0.0.1"),
            std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace kavro::scanner
