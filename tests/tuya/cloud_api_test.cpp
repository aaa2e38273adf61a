// The cloud routes of the Tuya module over HTTP on loopback against a real server and the cloud
// stand-in: every reply of the endpoint table, the validation and the synchronisation with
// their failures, the queued request and its "tuya_sync_completed" event (to a recording
// sender and over the real link to the panel stand-in), and the secrets that must never leave
// in a log line, an error text or an event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.h"
#include "core/loop.h"
#include "core/text.h"
#include "tests/api/fake_sender.h"
#include "tests/api/linked_client.h"
#include "tests/api/running_server.h"
#include "tests/api/test_client.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/tuya/cloud_fixture.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/await_done.h"
#include "tuya/cloud_sync.h"

namespace kavro::tuya {
namespace {

using apitest::BearerToken;
using apitest::Fetch;
using apitest::RecordingSender;
using apitest::Reply;
using apitest::RunningServer;
using json::Json;
using namespace std::chrono_literals;
using tuyatest::kAccessID;
using tuyatest::kAccessSecret;

std::string errorBody(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

std::string credentials(const std::string& id, const std::string& secret, const std::string& region,
                        const std::string& extra = "") {
  return R"({"access_id":")" + id + R"(","access_secret":")" + secret + R"(","region":")" + region + "\"" + extra +
         "}";
}

class TuyaCloudAPITest : public tuyatest::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    sender_ = std::make_shared<RecordingSender>();
  }
  void TearDown() override {
    server_.reset();
    CloudFixture::TearDown();
  }
  void startServer(std::shared_ptr<socket::Sender> sender) { server_.emplace(std::move(sender)); }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    if (!server_) startServer(sender_);
    return Fetch(server_->port(), method, target, {{"Authorization", BearerToken()}}, body);
  }
  // Waits until the queued requests have run and their events were handed to the sender.
  bool waitEvents(size_t n) { return sender_->WaitFor(n, 30s); }

  std::shared_ptr<RecordingSender> sender_;
  std::optional<RunningServer> server_;
};

TEST_F(TuyaCloudAPITest, RepliesOfTheEndpointTable) {
  const std::string notAllowed = "Method not allowed\n";
  const std::string required = errorBody("invalid_request", "required: access_id, access_secret, region");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"validate by GET", "GET", "/tuya/cloud/validate", "", 405, notAllowed},
      {"cloud sync by PUT", "PUT", "/tuya/cloud/sync", "garbage", 405, notAllowed},
      {"sync by GET, body never read", "GET", "/tuya/sync", "garbage", 405, notAllowed},

      {"validate, empty body", "POST", "/tuya/cloud/validate", "", 400, required},
      {"validate, not JSON", "POST", "/tuya/cloud/validate", "access_id=x", 400, required},
      {"validate, no region", "POST", "/tuya/cloud/validate", R"({"access_id":"a","access_secret":"s"})", 400,
       required},
      {"validate, empty secret", "POST", "/tuya/cloud/validate", credentials("a", "", "eu"), 400, required},
      {"validate, id a number", "POST", "/tuya/cloud/validate", R"({"access_id":1,"access_secret":"s","region":"eu"})",
       400, required},
      {"validate, api_device_id a number", "POST", "/tuya/cloud/validate",
       credentials("a", "s", "eu", R"(,"api_device_id":7)"), 400, required},
      {"cloud sync, no access_id", "POST", "/tuya/cloud/sync", R"({"access_secret":"s","region":"eu"})", 400,
       required},
      {"cloud sync, region null", "POST", "/tuya/cloud/sync", R"({"access_id":"a","access_secret":"s","region":null})",
       400, required},
      {"cloud sync, project_id a number", "POST", "/tuya/cloud/sync",
       credentials("a", "s", "eu", R"(,"project_id":7)"), 400, required},

      {"sync, empty body", "POST", "/tuya/sync", "", 400, "Invalid request body\n"},
      {"sync, not JSON", "POST", "/tuya/sync", "{base_url", 400, "Invalid request body\n"},
      {"sync, an array", "POST", "/tuya/sync", "[]", 400, "Invalid request body\n"},
      {"sync, secret a number", "POST", "/tuya/sync", R"({"base_url":"u","client_id":"c","secret":5})", 400,
       "Invalid request body\n"},
      {"sync, no secret", "POST", "/tuya/sync", R"({"base_url":"u","client_id":"c"})", 400,
       "Missing base_url, client_id, or secret\n"},
      {"sync, empty base_url", "POST", "/tuya/sync", R"({"base_url":"","client_id":"c","secret":"s"})", 400,
       "Missing base_url, client_id, or secret\n"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    if (c.status == 400 && std::string(c.target) == "/tuya/sync") {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  for (const char* path : {"/tuya/cloud/validate", "/tuya/cloud/sync", "/tuya/sync"}) {
    EXPECT_EQ(Fetch(server_->port(), "POST", path, {}, credentials(kAccessID, kAccessSecret, "us")).status, 401);
  }
  // Nothing reached the cloud, and nothing was queued.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cloud_->Requests().empty());
  EXPECT_TRUE(sender_->Sent().empty());
}

TEST_F(TuyaCloudAPITest, ValidateCountsEveryDeviceOfTheAccount) {
  // The region in upper case with blanks around it is Europe here.
  Reply r = call("POST", "/tuya/cloud/validate", credentials(kAccessID, kAccessSecret, " EU ", R"(,"api_device_id":"x")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"data\":{\"devices_count\":53,\"message\":\"Credenciais validas.\",\"valid\":true}}\n");
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 3u);  // token, two pages
  for (const auto& q : reqs) {
    EXPECT_EQ(q.region, "eu");
    EXPECT_EQ(q.code, 0);
  }
  // Validation writes nothing.
  EXPECT_FALSE(fs::Exists(dir_ + "/devices.json"));
  EXPECT_FALSE(fs::Exists(dir_ + "/tinytuya.json"));

  for (const auto& [region, want] : std::vector<std::pair<std::string, std::string>>{
           {"cn", "cn"}, {"IN", "in"}, {"us", "us"}, {"xx", "us"}}) {
    cloud_->ClearRequests();
    r = call("POST", "/tuya/cloud/validate", credentials(tuyatest::kSmallID, tuyatest::kSmallSecret, region));
    ASSERT_EQ(r.status, 200) << region << " " << r.body;
    EXPECT_EQ(Json::parse(r.body)["data"]["devices_count"], 3);
    EXPECT_EQ(cloud_->Requests().at(0).region, want) << region;
  }
}

TEST_F(TuyaCloudAPITest, ValidateFailures) {
  const std::string code = "tuya_cloud_validate_failed";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string body;
    std::string message;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"wrong secret", {}, credentials(kAccessID, "wrong", "us"), "sign invalid"},
      {"unknown client id", {}, credentials("nobody", kAccessSecret, "us"), "clientId is invalid"},
      {"token reply not JSON", [] { cloud_->SetReply("/v1.0/token", {502, "<html>bad gateway</html>"}); },
       credentials(kAccessID, kAccessSecret, "us"), "failed to authenticate with Tuya cloud"},
      {"success without a token",
       [] { cloud_->SetReply("/v1.0/token", {200, R"({"result":{"access_token":""},"success":true})"}); },
       credentials(kAccessID, kAccessSecret, "us"), "failed to authenticate with Tuya cloud"},
      {"failure without a message", [] { cloud_->SetReply("/v1.0/token", {200, R"({"success":false})"}); },
       credentials(kAccessID, kAccessSecret, "us"), "failed to authenticate with Tuya cloud"},
      {"device list refused",
       [] {
         cloud_->SetReply("/v1.0/iot-01/associated-users/devices",
                          {200, R"({"code":1106,"msg":"permission deny","success":false})"});
       },
       credentials(kAccessID, kAccessSecret, "us"), "tuya API returned error: permission deny"},
      {"nothing listening",
       [] {
         CloudSettings s = Settings();
         s.endpoints.us = "https://127.0.0.1:1";
         SetDefaultCloudSettings(s);
       },
       credentials(kAccessID, kAccessSecret, "us"), "*"},
  };
  for (const auto& c : cases) {
    Reset();
    if (c.arrange) c.arrange();
    Reply r = call("POST", "/tuya/cloud/validate", c.body);
    EXPECT_EQ(r.status, 502) << c.name;
    auto j = json::Parse(r.body);
    ASSERT_TRUE(j.ok()) << c.name << ": " << r.body;
    EXPECT_EQ((*j)["error"]["code"], code) << c.name;
    std::string msg = (*j)["error"]["message"];
    if (c.message.back() == '*') {
      EXPECT_FALSE(msg.empty()) << c.name;
    } else {
      EXPECT_EQ(msg, c.message) << c.name;
    }
  }
}

TEST_F(TuyaCloudAPITest, CloudSyncStoresTheDevices) {
  // The region is compared exactly here: " EU " is the US data centre.
  Reply r = call("POST", "/tuya/cloud/sync", credentials(kAccessID, kAccessSecret, " EU ", R"(,"project_id":"p1")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"devices_synced":53,"storage_dir":")" + dir_ + "\"}}\n");
  for (const auto& q : cloud_->Requests()) EXPECT_EQ(q.region, "us");
  EXPECT_EQ(Json::parse(readData("devices.json")), tuyatest::DevicesOf(kAccessID, 53));
  EXPECT_EQ(Json::parse(readData("tinytuya.json"))["apiRegion"], " EU ");
  EXPECT_EQ(modeOf(dir_ + "/devices.json"), 0600);
  EXPECT_EQ(modeOf(dir_ + "/tinytuya.json"), 0600);

  // Failures answer 502 with the synchronisation's error text.
  r = call("POST", "/tuya/cloud/sync", credentials(kAccessID, "wrong", "eu"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, errorBody("tuya_cloud_sync_failed", "failed to authenticate with Tuya cloud: sign invalid"));

  // A write that fails is a failure, not a synchronisation that looks done.
  fs::Remove(dir_ + "/devices.json");
  ASSERT_FALSE(fs::MkdirAll(dir_ + "/devices.json/in-the-way", 0755));
  r = call("POST", "/tuya/cloud/sync", credentials(kAccessID, kAccessSecret, "eu"));
  EXPECT_EQ(r.status, 502);
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["error"]["code"], "tuya_cloud_sync_failed");
  EXPECT_TRUE(text::HasPrefix(j["error"]["message"].get<std::string>(), "failed to write devices.json: "))
      << r.body;
}

TEST_F(TuyaCloudAPITest, QueuedSyncAnswersAtOnceAndSendsItsEvent) {
  testutil::LogCapture log;
  const std::string base = cloud_->BaseURL("eu");
  // The cloud takes its time; the reply does not wait for it.
  cloud_->SetLatency("/v1.0/devices", 2500ms);
  auto start = Clock::now();
  Reply r = call("POST", "/tuya/sync",
                 R"({"base_url":")" + base + R"(","client_id":")" + kAccessID + R"(","secret":")" + kAccessSecret +
                     R"(","extra":1})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"message\":\"Tuya sync started\",\"status\":\"queued\"}\n");
  EXPECT_LT(Clock::now() - start, 2000ms);
  EXPECT_TRUE(sender_->Sent().empty());

  ASSERT_TRUE(waitEvents(1));
  EXPECT_GE(Clock::now() - start, 2500ms);
  auto sent = sender_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // GET /v1.0/devices, signed, without a token: the cloud refuses it, and its reply is the data.
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1.0/devices");
  EXPECT_EQ(reqs[0].headers.count("access_token"), 0u);
  EXPECT_EQ(reqs[0].headers.at("client_id"), kAccessID);
  EXPECT_EQ(reqs[0].code, 1010);
  EXPECT_EQ(sent[0]["event"], "tuya_sync_completed");
  EXPECT_EQ(sent[0]["data"]["code"], 1010);
  EXPECT_EQ(sent[0]["data"]["msg"], "token invalid");
  EXPECT_EQ(sent[0]["data"]["success"], false);
  EXPECT_FALSE(sent[0].contains("error"));

  // A reply that is no JSON gives null data; a request that fails gives the error.
  cloud_->ClearRequests();
  r = call("POST", "/tuya/sync",
           R"({"base_url":"https://127.0.0.1:1","client_id":"c","secret":"s"})");
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(waitEvents(2));
  sent = sender_->Sent();
  EXPECT_EQ(sent[1]["event"], "tuya_sync_completed");
  EXPECT_FALSE(sent[1].contains("data"));
  EXPECT_FALSE(sent[1]["error"].get<std::string>().empty());

  std::string logged = log.Text();
  EXPECT_NE(logged.find(R"(level=INFO msg="Starting Tuya cloud sync")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(level=INFO msg="Tuya sync completed")"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(level=ERROR msg="Tuya sync failed" error=)"), std::string::npos) << logged;
}

// The cloud routes hold no pool thread: with every long-job thread and queue place taken (a
// backup, an update, scans) they still answer. Queued requests under way are bounded: one past
// the bound is told to come back later, and one after they have ended is taken again.
TEST_F(TuyaCloudAPITest, CloudRoutesNeedNoPoolThreadAndQueuedSyncsAreBounded) {
  // The held jobs share their gates with the test: one still waking after an early return
  // touches nothing of the test's.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
    }
    void Open() {
      {
        std::lock_guard l(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto long_gate = std::make_shared<Gate>();
  std::shared_ptr<void> let_go(nullptr, [long_gate](void*) { long_gate->Open(); });
  size_t held = 0;
  while (loop::LongJob([long_gate] { long_gate->Wait(); }) == loop::Admission::Accepted) {
    ASSERT_LE(++held, loop::kLongThreads + loop::kLongQueue);
  }

  // The other threads of the pool too (but the one kept for time-critical work): the
  // validation needs none at all.
  auto short_gate = std::make_shared<Gate>();
  std::shared_ptr<void> let_short_go(nullptr, [short_gate](void*) { short_gate->Open(); });
  for (size_t i = loop::kLongThreads; i + 1 < loop::kPoolThreads; ++i)
    ASSERT_TRUE(loop::Blocking([short_gate] { short_gate->Wait(); }));
  ASSERT_TRUE(testutil::Eventually([] { return loop::PoolStats().pool_busy == loop::kPoolThreads - 1; }, 10s));
  Reply r = call("POST", "/tuya/cloud/validate", credentials(kAccessID, kAccessSecret, "eu"));
  EXPECT_EQ(r.status, 200) << r.body;
  // The synchronisation writes its files on a short pool item.
  let_short_go.reset();
  r = call("POST", "/tuya/cloud/sync", credentials(kAccessID, kAccessSecret, "eu", R"(,"project_id":"p1")"));
  EXPECT_EQ(r.status, 200) << r.body;

  const std::string body = R"({"base_url":")" + cloud_->BaseURL("eu") + R"(","client_id":")" + kAccessID +
                           R"(","secret":")" + kAccessSecret + R"("})";
  // The cloud holds every queued request long enough for the bound to be reached.
  cloud_->SetLatency("/v1.0/devices", 1500ms);
  const size_t bound = loop::kLongThreads + loop::kLongQueue;
  for (size_t i = 0; i < bound; ++i) {
    r = call("POST", "/tuya/sync", body);
    ASSERT_EQ(r.status, 202) << i << " " << r.error << " " << r.body;
  }
  r = call("POST", "/tuya/sync", body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("retry-after"), "30");
  EXPECT_EQ(r.body, errorBody("tuya_sync_busy", "Too many Tuya syncs waiting, try again later"));

  ASSERT_TRUE(waitEvents(bound));
  cloud_->ClearReplies();
  r = call("POST", "/tuya/sync", body);
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(waitEvents(bound + 1));
  for (const auto& ev : sender_->Sent()) EXPECT_EQ(ev["event"], "tuya_sync_completed");
}

TEST_F(TuyaCloudAPITest, QueuedSyncWithoutALinkOrWithAFailingSend) {
  testutil::LogCapture log;
  const std::string body = R"({"base_url":")" + cloud_->BaseURL("us") + R"(","client_id":")" + kAccessID +
                           R"(","secret":")" + kAccessSecret + "\"}";
  // A link that refuses the send: the failure is logged.
  sender_->fail_with = Error::New("socket not connected");
  EXPECT_EQ(call("POST", "/tuya/sync", body).status, 202);
  ASSERT_TRUE(waitEvents(1));
  for (int i = 0; i < 200 && log.Text().find("Failed to send tuya sync results") == std::string::npos; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(log.Text().find(R"(level=ERROR msg="Failed to send tuya sync results to socket" error="socket not connected")"),
            std::string::npos)
      << log.Text();

  // No link configured: the request still runs, nothing is sent.
  server_.reset();
  startServer(nullptr);
  cloud_->ClearRequests();
  EXPECT_EQ(call("POST", "/tuya/sync", body).status, 202);
  auto completions = [&log] {
    std::string t = log.Text();
    size_t n = 0;
    for (size_t at = t.find("Tuya sync completed"); at != std::string::npos; at = t.find("Tuya sync completed", at + 1)) n++;
    return n;
  };
  EXPECT_TRUE(testutil::Eventually([&] { return completions() >= 2; }, 10s));
  EXPECT_EQ(completions(), 2u);
  EXPECT_EQ(cloud_->Requests().size(), 1u);
  EXPECT_EQ(sender_->Sent().size(), 1u);  // the first server's sender heard nothing more
}

// The event all the way to the panel, and the secrets that never leave: the access secret, every
// access token the cloud handed out and every device's local key are looked for in everything
// the agent logged, every frame it sent to the panel and every reply it gave.
TEST_F(TuyaCloudAPITest, EventsReachThePanelAndSecretsNeverLeave) {
  testutil::LogCapture log;
  panelstandin::Standin panel;
  ASSERT_FALSE(panel.Start());
  auto client = apitest::LinkedClient(panel.URL());
  ASSERT_TRUE(client);
  startServer(client);

  std::string replies;
  auto post = [&](const std::string& target, const std::string& body) {
    Reply r = call("POST", target, body);
    replies += r.body;
    return r.status;
  };
  const std::string okBody = R"({"base_url":")" + cloud_->BaseURL("us") + R"(","client_id":")" + kAccessID +
                             R"(","secret":")" + kAccessSecret + "\"}";
  EXPECT_EQ(post("/tuya/cloud/validate", credentials(kAccessID, kAccessSecret, "us")), 200);
  EXPECT_EQ(post("/tuya/cloud/sync", credentials(kAccessID, kAccessSecret, "us")), 200);
  EXPECT_EQ(post("/tuya/sync", okBody), 202);
  EXPECT_EQ(post("/tuya/sync", R"({"base_url":"https://127.0.0.1:1/","client_id":")" + std::string(kAccessID) +
                                   R"(","secret":")" + kAccessSecret + "\"}"),
            202);
  // Failures of every kind, each carrying the secret in its request.
  EXPECT_EQ(post("/tuya/cloud/validate", credentials(kAccessID, kAccessSecret + std::string("x"), "us")), 502);
  cloud_->SetReply("/v1.0/iot-01/associated-users/devices", {200, "{\"result\":{\"devices\":[{\"local_key\":\"" +
                                                                      tuyatest::LocalKeyOf(kAccessID, 0) + "\x01"});
  EXPECT_EQ(post("/tuya/cloud/sync", credentials(kAccessID, kAccessSecret, "us")), 502);
  EXPECT_EQ(post("/tuya/cloud/validate", credentials(kAccessID, kAccessSecret, "us")), 502);
  cloud_->ClearReplies();
  fs::Remove(dir_ + "/devices.json");
  ASSERT_FALSE(fs::MkdirAll(dir_ + "/devices.json/in-the-way", 0755));
  EXPECT_EQ(post("/tuya/cloud/sync", credentials(kAccessID, kAccessSecret, "us")), 502);

  ASSERT_TRUE(panel.WaitForClientEvents(2, 30s));
  std::string frames;
  for (const auto& f : panel.Frames()) frames += f.raw + "\n";
  auto events = panel.ClientEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "client-kavro-agent");
    EXPECT_EQ(e.channel, "agent.lifecycle");
    ASSERT_TRUE(e.data.is_string());
    EXPECT_EQ(Json::parse(e.data.get<std::string>())["event"], "tuya_sync_completed");
  }
  testutil::AwaitDone([&](auto done) { client->Stop(std::move(done)); });

  std::vector<std::string> secrets = {kAccessSecret};
  auto tokens = cloud_->IssuedTokens();
  ASSERT_GE(tokens.size(), 3u);
  secrets.insert(secrets.end(), tokens.begin(), tokens.end());
  for (int i = 0; i < 53; i++) secrets.push_back(tuyatest::LocalKeyOf(kAccessID, i));
  // The synchronisation did store them: they were in play.
  EXPECT_NE(fs::ReadFile(dir_ + "/tinytuya.json")->find(kAccessSecret), std::string::npos);

  const std::string logged = log.Text();
  ASSERT_NE(logged.find("Tuya sync completed"), std::string::npos);
  for (const auto& s : secrets) {
    EXPECT_EQ(logged.find(s), std::string::npos) << "logged: " << s;
    EXPECT_EQ(frames.find(s), std::string::npos) << "sent to the panel: " << s;
    EXPECT_EQ(replies.find(s), std::string::npos) << "replied: " << s;
  }
}

}  // namespace
}  // namespace kavro::tuya
