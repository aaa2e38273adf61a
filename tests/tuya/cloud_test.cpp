// The Tuya cloud client and the synchronisation: signatures with known answers worked out
// outside this code base (Python's hmac and hashlib), every request against the cloud
// stand-in over HTTPS (which checks each signature as the cloud does), the reply decoders,
// the device list over several pages, the two files with their modes, serialised writes, and
// every error text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.h"
#include "tests/testutil/refused_port.h"
#include "tests/tuya/cloud_fixture.h"
#include "tests/testutil/log_capture.h"
#include "tuya/cloud.h"
#include "tuya/cloud_sync.h"

namespace kavro::tuya {
namespace {

using json::Json;
using namespace std::chrono_literals;
using tuyatest::kAccessID;
using tuyatest::kAccessSecret;

constexpr int64_t kT = 1700000000123;

using testutil::RefusedPort;

// The outcome of an asynchronous call, waited for here (the test's thread, never the loop).
template <class T>
T await(const std::function<void(std::function<void(T)>)>& start) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  start([p](T v) { p->set_value(std::move(v)); });
  return f.get();
}

Result<std::string> request(const CloudClient& c, std::string_view method, std::string_view path,
                            std::optional<std::string_view> signedPath = std::nullopt) {
  return await<Result<std::string>>([&](auto done) {
    if (signedPath) c.DoRequest(method, path, *signedPath, {}, std::move(done));
    else c.DoRequest(method, path, std::move(done));
  });
}

Result<Json> devicesOf(const CloudClient& c) {
  return await<Result<Json>>([&](auto done) { c.GetDevices(std::move(done)); });
}

Result<Json> syncDevices(const std::string& id, const std::string& secret, const std::string& region,
                         const std::string& project, const std::string& dir) {
  return await<Result<Json>>([&](auto done) { SyncCloudDevices(id, secret, region, project, dir, std::move(done)); });
}

TEST(CloudSignature, KnownAnswers) {
  CloudClient c;
  c.ClientID = kAccessID;
  c.Secret = kAccessSecret;
  const std::string body = R"({"commands":[{"code":"switch_1","value":true}]})";
  const std::map<std::string, std::string> signedHeaders = {{"Signature-Headers", "area_id:call_id:missing"},
                                                            {"area_id", "29a33e8796834b1efa6"},
                                                            {"call_id", "8afdb70ab2ed11eb85290242ac130003"}};
  struct Case {
    const char* name;
    std::string token, method, path, body;
    std::map<std::string, std::string> headers;
    const char* want;
  } cases[] = {
      {"token request: no token part", "", "GET", "/v1.0/token?grant_type=1", "", {},
       "84CBF5598E80BBFF0C4952CE0F6AB67651C88AD198D84499DCACE3C98D8838EE"},
      {"method in lower case, path without its slash", "", "get", "v1.0/token?grant_type=1", "", {},
       "84CBF5598E80BBFF0C4952CE0F6AB67651C88AD198D84499DCACE3C98D8838EE"},
      {"business request: the token after the client id", "tok-7c1f2e9a", "GET",
       "/v1.0/iot-01/associated-users/devices?size=50", "", {},
       "B9C4F82F8D0ED7C7B7628709DB9497496EF286F0755334714D2A5176F9FDE011"},
      {"one character of the query changed", "tok-7c1f2e9a", "GET", "/v1.0/iot-01/associated-users/devices?size=51",
       "", {}, "636C230DBFEFFF084C160C8E89441BC10C3A17EB778787BDCD47D9B09A7FDEB1"},
      {"a body", "tok-7c1f2e9a", "POST", "/v1.0/devices/bf01/commands", body, {},
       "0A5DAEDF6FE6E608D48E3DD6B2FC9FFD5E1F85E6B57BCCE0322787B18A571396"},
      {"signed headers, a listed name missing", "tok-7c1f2e9a", "POST", "/v1.0/devices/bf01/commands", body,
       signedHeaders, "DF2EDD4CE9CB3CA6979D69B1D770541CA9C474CC933721C1099EACE930386B09"},
      {"an empty Signature-Headers signs no header", "tok-7c1f2e9a", "POST", "/v1.0/devices/bf01/commands", body,
       {{"Signature-Headers", ""}, {"area_id", "29a33e8796834b1efa6"}},
       "0A5DAEDF6FE6E608D48E3DD6B2FC9FFD5E1F85E6B57BCCE0322787B18A571396"},
  };
  for (const auto& k : cases) {
    c.AccessToken = k.token;
    EXPECT_EQ(c.CalculateSignature(k.method, k.path, k.body, kT, k.headers), k.want) << k.name;
  }
  // The timestamp is part of what is signed.
  c.AccessToken.clear();
  EXPECT_NE(c.CalculateSignature("GET", "/v1.0/token?grant_type=1", "", kT + 1), cases[0].want);
}

TEST(CloudRegions, ExactKeysAndDefaults) {
  CloudEndpoints e;
  EXPECT_EQ(regionBaseURL(e, "eu"), "https://openapi.tuyaeu.com");
  EXPECT_EQ(regionBaseURL(e, "cn"), "https://openapi.tuyacn.com");
  EXPECT_EQ(regionBaseURL(e, "in"), "https://openapi.tuyain.com");
  EXPECT_EQ(regionBaseURL(e, "us"), "https://openapi.tuyaus.com");
  for (const char* other : {"EU", " eu", "eu ", "", "sg", "weu"}) {
    EXPECT_EQ(regionBaseURL(e, other), "https://openapi.tuyaus.com") << "[" << other << "]";
  }
}

TEST(CloudReplies, TokenAndDevicePageDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // "error:" + text, or a description checked below
  };
  const Case token[] = {
      {"success", R"({"result":{"access_token":"abc","expire_time":7200},"success":true,"t":1})", "abc|1|"},
      {"failure", R"({"code":1004,"msg":"sign invalid","success":false})", "|0|sign invalid"},
      {"no result", R"({"success":true})", "|1|"},
      {"null members", R"({"result":null,"success":null,"msg":null})", "|0|"},
      {"token null", R"({"result":{"access_token":null},"success":true})", "|1|"},
      {"not json", "<html>bad gateway</html>", "error:*"},
      {"array", "[1]", "error:json: reply is not an object"},
      {"result a text", R"({"result":"x","success":true})", "error:json: member result: expected object"},
      {"token a number", R"({"result":{"access_token":5},"success":true})",
       "error:json: member access_token: expected string"},
      {"success a text", R"({"success":"true"})", "error:json: member success: expected bool"},
      {"msg an object", R"({"success":false,"msg":{}})", "error:json: member msg: expected string"},
  };
  for (const auto& c : token) {
    auto r = ParseTokenReply(c.body);
    if (text::HasPrefix(c.want, "error:")) {
      ASSERT_FALSE(r.ok()) << c.name;
      if (c.want != "error:*") {
        EXPECT_EQ(r.error().text(), c.want.substr(6)) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->AccessToken + "|" + (r->Success ? "1" : "0") + "|" + r->Msg, c.want) << c.name;
  }

  const Case page[] = {
      {"page", R"({"result":{"devices":[{"id":"a"},{"id":"b"}],"has_more":true,"last_row_key":"k"},"success":true})",
       "2|1|k|1"},
      {"last page", R"({"result":{"devices":[{"id":"a"}],"has_more":false,"last_row_key":"k"},"success":true})",
       "1|0|k|1"},
      {"no devices member", R"({"result":{},"success":true})", "0|0||1"},
      {"devices null", R"({"result":{"devices":null},"success":true})", "0|0||1"},
      {"failure", R"({"msg":"permission deny","success":false,"code":1106})", "0|0||0"},
      {"devices an object", R"({"result":{"devices":{}},"success":true})",
       "error:json: member devices: expected array"},
      {"a device a text", R"({"result":{"devices":["a"]},"success":true})",
       "error:json: member devices: expected array of objects"},
      {"has_more a text", R"({"result":{"has_more":"yes"},"success":true})",
       "error:json: member has_more: expected bool"},
      {"row key a number", R"({"result":{"last_row_key":5},"success":true})",
       "error:json: member last_row_key: expected string"},
      {"truncated", R"({"result":{"devices":[{"id":"a")", "error:*"},
  };
  for (const auto& c : page) {
    auto r = ParseDevicePage(c.body);
    if (text::HasPrefix(c.want, "error:")) {
      ASSERT_FALSE(r.ok()) << c.name;
      if (c.want != "error:*") {
        EXPECT_EQ(r.error().text(), c.want.substr(6)) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(std::to_string(r->Devices.size()) + "|" + (r->HasMore ? "1" : "0") + "|" + r->LastRowKey + "|" +
                  (r->Success ? "1" : "0"),
              c.want)
        << c.name;
  }

  // A reply broken inside a secret never brings the secret into the error text.
  for (std::string broken : {R"({"result":{"access_token":"SECRETTOKEN12345)",
                             "{\"result\":{\"access_token\":\"SECRETTOKEN12345\x01\"}}",
                             R"({"result":{"devices":[{"local_key":"SECRETTOKEN12345"}]},"success":tru)"}) {
    auto t = ParseTokenReply(broken);
    auto p = ParseDevicePage(broken);
    ASSERT_FALSE(t.ok());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(t.error().text().find("SECRET"), std::string::npos) << t.error().text();
    EXPECT_EQ(p.error().text().find("SECRET"), std::string::npos) << p.error().text();
  }
}

TEST(CloudQueryEscape, ReservedCharactersEscaped) {
  EXPECT_EQ(QueryEscape("row+50/x=&y"), "row%2B50%2Fx%3D%26y");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("a b%\xff"), "a%20b%25%FF");
}

TEST(CloudSyncEvent, CarriesTheReplyWithoutSecrets) {
  auto e = TuyaSyncEvent(Result<std::string>(Error::New("couldn't connect to server")));
  EXPECT_EQ(json::Encode(e), R"({"event":"tuya_sync_completed","error":"couldn't connect to server"})");

  e = TuyaSyncEvent(std::string("not json"));
  EXPECT_EQ(json::Encode(e), R"({"event":"tuya_sync_completed","data":null})");
  e = TuyaSyncEvent(std::string("42"));
  EXPECT_EQ(json::Encode(e), R"({"event":"tuya_sync_completed","data":42})");

  // Members that hold keys and tokens go, at any depth; the rest stays as received.
  e = TuyaSyncEvent(std::string(
      R"({"success":true,"result":{"devices":[{"id":"bf1","local_key":"k1","name":"Lamp"},)"
      R"({"id":"bf2","localKey":"k2","sub":[{"local_key":"k3","x":1}]}],)"
      R"("access_token":"t1","refresh_token":"t2","uid":"u"}})"));
  EXPECT_EQ(json::Encode(e),
            R"({"event":"tuya_sync_completed","data":{"success":true,"result":{"devices":[)"
            R"({"id":"bf1","name":"Lamp"},{"id":"bf2","sub":[{"x":1}]}],"uid":"u"}}})");
}

// ---- against the cloud stand-in --------------------------------------------------------

class CloudClientTest : public tuyatest::CloudFixture {};

TEST_F(CloudClientTest, RequestCarriesEveryHeaderAndASignatureTheCloudAccepts) {
  const int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A base URL with a trailing "/" and paths with and without their leading "/": one "/"
  // between them on the wire.
  for (const char* path : {"/v1.0/token?grant_type=1", "v1.0/token?grant_type=1"}) {
    cloud_->ClearRequests();
    CloudClient c = NewCloudClient(cloud_->BaseURL("us") + "/", kAccessID, kAccessSecret);
    c.HTTPClient.unixMillis = [t] { return t; };
    auto body = request(c, "GET", path);
    ASSERT_TRUE(body.ok()) << body.error().text();
    auto token = ParseTokenReply(*body);
    ASSERT_TRUE(token.ok());
    ASSERT_TRUE(token->Success) << *body;

    auto reqs = cloud_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& h = reqs[0].headers;
    EXPECT_EQ(reqs[0].code, 0);
    EXPECT_EQ(reqs[0].target, "/v1.0/token?grant_type=1");
    EXPECT_EQ(h.at("client_id"), kAccessID);
    EXPECT_EQ(h.at("t"), std::to_string(t));
    EXPECT_EQ(h.at("sign_method"), "HMAC-SHA256");
    EXPECT_EQ(h.at("mode"), "cors");
    EXPECT_EQ(h.count("access_token"), 0u);
    // The "t" header is the signed timestamp.
    EXPECT_EQ(h.at("sign"), c.CalculateSignature("GET", path, "", t));

    // With the token: the header goes out and the business request is accepted.
    c.AccessToken = token->AccessToken;
    cloud_->ClearRequests();
    auto list = request(c, "GET", "/v1.0/iot-01/associated-users/devices?size=50");
    ASSERT_TRUE(list.ok());
    reqs = cloud_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code, 0) << *list;
    EXPECT_EQ(reqs[0].headers.at("access_token"), token->AccessToken);
  }
}

TEST_F(CloudClientTest, CloudRefusals) {
  struct Case {
    const char* name;
    std::string id, secret;
    std::function<void(CloudClient&)> tweak;
    int code;
    const char* msg;
  } cases[] = {
      {"wrong secret", kAccessID, "not-the-secret", {}, 1004, "sign invalid"},
      {"unknown client id", "nobody", kAccessSecret, {}, 1005, "clientId is invalid"},
      {"stale timestamp", kAccessID, kAccessSecret,
       [](CloudClient& c) { c.HTTPClient.unixMillis = [] { return int64_t{1700000000000}; }; }, 1013,
       "request time is invalid"},
  };
  for (const auto& k : cases) {
    CloudClient c = NewCloudClient(cloud_->BaseURL("eu"), k.id, k.secret);
    if (k.tweak) k.tweak(c);
    auto body = request(c, "GET", kTokenPath);
    ASSERT_TRUE(body.ok()) << k.name;
    auto token = ParseTokenReply(*body);
    ASSERT_TRUE(token.ok()) << k.name;
    EXPECT_FALSE(token->Success) << k.name;
    EXPECT_EQ(token->Msg, k.msg) << k.name;
  }
  // A business request without a token.
  CloudClient c = NewCloudClient(cloud_->BaseURL("eu"), kAccessID, kAccessSecret);
  auto body = request(c, "GET", "/v1.0/devices");
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find(R"("msg":"token invalid")"), std::string::npos) << *body;
}

TEST_F(CloudClientTest, BodyWhateverTheStatusAndTransportFailures) {
  cloud_->SetReply("/v1.0/token", {500, "upstream exploded", 0ms});
  CloudClient c = NewCloudClient(cloud_->BaseURL("us"), kAccessID, kAccessSecret);
  auto body = request(c, "GET", kTokenPath);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, "upstream exploded");

  // The reply bound.
  cloud_->SetReply("/v1.0/token", {200, std::string(5000, 'x'), 0ms});
  c.HTTPClient.max_reply_bytes = 1000;
  body = request(c, "GET", kTokenPath);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), "read response body: more than 1000 bytes");

  // The time-out bounds the whole exchange.
  cloud_->SetReply("/v1.0/token", {200, "{}", 3000ms});
  c.HTTPClient = DefaultCloudSettings().transport;
  c.HTTPClient.timeout = 300ms;
  auto start = Clock::now();
  body = request(c, "GET", kTokenPath);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(IsDeadlineExceeded(body.error())) << body.error().text();
  EXPECT_LT(Clock::now() - start, 2500ms);

  // Nothing listening.
  RefusedPort refused;
  c = NewCloudClient(refused.URL("https"), kAccessID, kAccessSecret);
  body = request(c, "GET", kTokenPath);
  ASSERT_FALSE(body.ok());
  EXPECT_FALSE(body.error().text().empty());

  // A certificate the agent does not trust.
  CloudSettings untrusted = DefaultCloudSettings();
  untrusted.transport.ca_file.clear();
  SetDefaultCloudSettings(untrusted);
  c = NewCloudClient(cloud_->BaseURL("us"), kAccessID, kAccessSecret);
  body = request(c, "GET", kTokenPath);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(cloud_->Requests().size(), 3u);  // the refused handshake never became a request
}

TEST_F(CloudClientTest, DeviceListFollowsEveryPageInOrder) {
  CloudClient c = NewCloudClient(cloud_->BaseURL("us"), kAccessID, kAccessSecret);
  auto token = ParseTokenReply(request(c, "GET", kTokenPath).value());
  ASSERT_TRUE(token.ok());
  c.AccessToken = token->AccessToken;
  cloud_->ClearRequests();

  auto devices = devicesOf(c);
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  EXPECT_EQ(*devices, tuyatest::DevicesOf(kAccessID, 53));
  // The first request as it always was; the next one carries the cloud's row key, escaped,
  // with the keys in alphabetical order, and a signature the cloud accepts.
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1.0/iot-01/associated-users/devices?size=50");
  EXPECT_EQ(reqs[1].target, "/v1.0/iot-01/associated-users/devices?last_row_key=row%2B50%2Fx%3D%26y&size=50");
  EXPECT_EQ(reqs[0].code, 0);
  EXPECT_EQ(reqs[1].code, 0);
  EXPECT_EQ(reqs[1].headers.at("sign"),
            c.CalculateSignature("GET", "/v1.0/iot-01/associated-users/devices?last_row_key=row+50/x=&y&size=50", "",
                                 std::stoll(reqs[1].headers.at("t"))));
}

// The cloud checks a signature over the query re-built with its keys sorted and its values
// unescaped: a query signed in any other form is refused, whatever goes on the wire.
TEST_F(CloudClientTest, TheCloudChecksTheSortedUnescapedQuery) {
  CloudClient c = NewCloudClient(cloud_->BaseURL("us"), kAccessID, kAccessSecret);
  c.AccessToken = ParseTokenReply(request(c, "GET", kTokenPath).value())->AccessToken;
  const std::string list = "/v1.0/iot-01/associated-users/devices";
  struct Case {
    const char* name;
    std::string wire, signedAs;
    int code;
  } cases[] = {
      {"sorted, unescaped", list + "?last_row_key=row%2B2%2Fx%3D%26y&size=2", list + "?last_row_key=row+2/x=&y&size=2",
       0},
      {"wire order differs from the signed one", list + "?size=2&last_row_key=row%2B2%2Fx%3D%26y",
       list + "?last_row_key=row+2/x=&y&size=2", 0},
      {"signed as sent, unsorted", list + "?size=2&last_row_key=row%2B2%2Fx%3D%26y",
       list + "?size=2&last_row_key=row%2B2%2Fx%3D%26y", 1004},
      {"signed sorted but escaped", list + "?last_row_key=row%2B2%2Fx%3D%26y&size=2",
       list + "?last_row_key=row%2B2%2Fx%3D%26y&size=2", 1004},
      {"signed unsorted, unescaped", list + "?last_row_key=row%2B2%2Fx%3D%26y&size=2",
       list + "?size=2&last_row_key=row+2/x=&y", 1004},
  };
  for (const auto& k : cases) {
    cloud_->ClearRequests();
    auto body = request(c, "GET", k.wire, k.signedAs);
    ASSERT_TRUE(body.ok()) << k.name;
    auto reqs = cloud_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << k.name;
    EXPECT_EQ(reqs[0].target, k.wire) << k.name;
    EXPECT_EQ(reqs[0].code, k.code) << k.name << ": " << *body;
    if (k.code == 0) {
      auto page = ParseDevicePage(*body);
      ASSERT_TRUE(page.ok()) << k.name;
      ASSERT_EQ(page->Devices.size(), 2u) << k.name;
      EXPECT_EQ(page->Devices[0], tuyatest::DevicesOf(kAccessID, 53)[2]) << k.name;
    }
  }
}

TEST_F(CloudClientTest, DeviceListPageBoundAndEmptyRowKey) {
  testutil::LogCapture log;
  CloudClient c = NewCloudClient(cloud_->BaseURL("us"), tuyatest::kEndlessID, tuyatest::kEndlessSecret);
  c.AccessToken = ParseTokenReply(request(c, "GET", kTokenPath).value())->AccessToken;
  cloud_->ClearRequests();
  auto devices = devicesOf(c);
  ASSERT_TRUE(devices.ok()) << devices.error().text();
  EXPECT_EQ(devices->size(), 50u);
  EXPECT_EQ(cloud_->Requests().size(), 50u);
  EXPECT_EQ((*devices)[49]["id"], "endless-49");
  EXPECT_NE(log.Text().find(R"(level=WARN msg="Tuya cloud device list cut at the page limit" pages=50 devices=50)"),
            std::string::npos)
      << log.Text();

  // "has_more" without a row key cannot go on.
  cloud_->SetReply("/v1.0/iot-01/associated-users/devices",
                   {200, R"({"result":{"devices":[{"id":"a"}],"has_more":true,"last_row_key":""},"success":true})"});
  cloud_->ClearRequests();
  devices = devicesOf(c);
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(devices->size(), 1u);
  EXPECT_EQ(cloud_->Requests().size(), 1u);
}

TEST_F(CloudClientTest, DeviceListErrors) {
  CloudClient c = NewCloudClient(cloud_->BaseURL("us"), kAccessID, kAccessSecret);
  c.AccessToken = ParseTokenReply(request(c, "GET", kTokenPath).value())->AccessToken;
  const std::string path = "/v1.0/iot-01/associated-users/devices";
  cloud_->SetReply(path, {200, R"({"code":1106,"msg":"permission deny","success":false})"});
  auto d = devicesOf(c);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "tuya API returned error: permission deny");

  cloud_->SetReply(path, {502, "<html>bad gateway</html>"});
  d = devicesOf(c);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(text::HasPrefix(d.error().text(), "failed to parse devices response: ")) << d.error().text();

  RefusedPort refused;
  c.BaseURL = refused.URL("https");
  d = devicesOf(c);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(text::HasPrefix(d.error().text(), "failed to fetch devices: ")) << d.error().text();
}

// ---- synchronisation -------------------------------------------------------------------

class CloudSyncTest : public tuyatest::CloudFixture {};

TEST_F(CloudSyncTest, WritesBothFilesWithMode0600) {
  const std::string dir = dir_ + "/nested/tuya";  // created with its parents
  auto r = syncDevices(kAccessID, kAccessSecret, "eu", "project-1", dir);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(json::Encode(*r), R"({"devices_synced":53,"storage_dir":")" + dir + "\"}");

  auto tiny = fs::ReadFile(dir + "/tinytuya.json");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny, std::string("{\n    \"apiDeviceID\": \"scan\",\n    \"apiKey\": \"") + kAccessID +
                       "\",\n    \"apiRegion\": \"eu\",\n    \"apiSecret\": \"" + kAccessSecret + "\"\n}");
  auto devices = fs::ReadFile(dir + "/devices.json");
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(text::HasPrefix(*devices, "[\n    {\n        \"id\": ")) << devices->substr(0, 80);
  EXPECT_EQ(Json::parse(*devices), tuyatest::DevicesOf(kAccessID, 53));
  EXPECT_EQ(modeOf(dir + "/tinytuya.json"), 0600);
  EXPECT_EQ(modeOf(dir + "/devices.json"), 0600);
  EXPECT_EQ(modeOf(dir_ + "/nested"), 0755);
  EXPECT_FALSE(fs::Exists(dir + "/tinytuya.json.tmp"));
  EXPECT_FALSE(fs::Exists(dir + "/devices.json.tmp"));

  // The discovery side reads what was written.
  ::setenv("KAVRO_AGENT_TUYA_DATA_DIR", dir.c_str(), 1);
  InitTuyaDataPaths();
  auto byID = LoadCloudDevicesByID();
  ASSERT_TRUE(byID.ok()) << byID.error().text();
  EXPECT_EQ(byID->size(), 53u);

  // The requests: a token, then two pages with it, all at the Europe data centre.
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.region, "eu");
    EXPECT_EQ(q.code, 0) << q.target;
  }
}

TEST_F(CloudSyncTest, DefaultDirectoryAndAnEmptyList) {
  auto r = syncDevices(tuyatest::kEmptyID, tuyatest::kEmptySecret, "us", "", "");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(json::Encode(*r), R"({"devices_synced":0,"storage_dir":")" + dir_ + "\"}");
  EXPECT_EQ(readData("devices.json"), "[]");
}

TEST_F(CloudSyncTest, RegionIsComparedExactly) {
  std::vector<std::string> built;
  newCloudClientHook() = [&built](const std::string& base, const std::string& id, const std::string& secret) {
    built.push_back(base);
    return NewCloudClient(base, id, secret);
  };
  const std::pair<const char*, const char*> cases[] = {
      {"eu", "eu"}, {"cn", "cn"}, {"in", "in"}, {"us", "us"}, {"EU", "us"}, {" eu", "us"}, {"", "us"}, {"sg", "us"},
  };
  for (const auto& [region, want] : cases) {
    cloud_->ClearRequests();
    auto r = syncDevices(tuyatest::kSmallID, tuyatest::kSmallSecret, region, "", dir_);
    ASSERT_TRUE(r.ok()) << region << ": " << r.error().text();
    auto reqs = cloud_->Requests();
    ASSERT_FALSE(reqs.empty());
    for (const auto& q : reqs) EXPECT_EQ(q.region, want) << "[" << region << "]";
    // The built-in data centre, by its own name (the stand-in answers for it).
    EXPECT_EQ(built.back(), std::string("https://openapi.tuya") + want + ".com");
    // The region is stored as given.
    EXPECT_EQ(Json::parse(readData("tinytuya.json"))["apiRegion"], region);
  }
}

TEST_F(CloudSyncTest, ErrorsLeaveTheFilesAlone) {
  RefusedPort refused;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id, secret;
    std::string want;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"token request fails",
       [&] {
         CloudSettings s = Settings();
         s.endpoints.us = refused.URL("https");
         SetDefaultCloudSettings(s);
       },
       kAccessID, kAccessSecret, "token request failed: *"},
      {"token reply not json", [&] { cloud_->SetReply("/v1.0/token", {200, "<html></html>"}); }, kAccessID,
       kAccessSecret, "failed to parse token response: *"},
      {"wrong secret", {}, kAccessID, "wrong", "failed to authenticate with Tuya cloud: sign invalid"},
      {"unknown client", {}, "nobody", kAccessSecret, "failed to authenticate with Tuya cloud: clientId is invalid"},
      {"token reply without a token",
       [&] { cloud_->SetReply("/v1.0/token", {200, R"({"result":{"access_token":""},"success":true})"}); },
       kAccessID, kAccessSecret, "tuya API returned error: token invalid"},
      {"device list refused",
       [&] {
         cloud_->SetReply("/v1.0/iot-01/associated-users/devices",
                          {200, R"({"code":1106,"msg":"permission deny","success":false})"});
       },
       kAccessID, kAccessSecret, "tuya API returned error: permission deny"},
      {"device list not json",
       [&] { cloud_->SetReply("/v1.0/iot-01/associated-users/devices", {200, "{\"result\":"}); }, kAccessID,
       kAccessSecret, "failed to parse devices response: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    fs::WriteFile(dir_ + "/tinytuya.json", "old tiny", 0600);
    fs::WriteFile(dir_ + "/devices.json", "old devices", 0600);
    if (c.arrange) c.arrange();
    auto r = syncDevices(c.id, c.secret, "us", "", dir_);
    ASSERT_FALSE(r.ok());
    if (c.want.back() == '*') {
      EXPECT_TRUE(text::HasPrefix(r.error().text(), c.want.substr(0, c.want.size() - 1))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_EQ(readData("tinytuya.json"), "old tiny");
    EXPECT_EQ(readData("devices.json"), "old devices");
  }

  // A directory that cannot be made: no request goes out.
  Reset();
  fs::WriteFile(dir_ + "/file", "", 0600);
  auto r = syncDevices(kAccessID, kAccessSecret, "us", "", dir_ + "/file/tuya");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(text::HasPrefix(r.error().text(), "failed to create data dir: ")) << r.error().text();
  EXPECT_TRUE(cloud_->Requests().empty());
}

// A write that fails fails the synchronisation: the caller must not believe the devices were
// stored. A directory in the place of a file makes the move into place fail, for root too.
TEST_F(CloudSyncTest, AFailedWriteIsTheError) {
  // Each file in the way, with and without an earlier tinytuya.json: the error names the
  // file, and neither file changes.
  for (const char* name : {"devices.json", "tinytuya.json"}) {
    for (bool earlier : {false, true}) {
      if (earlier && std::string(name) == "tinytuya.json") continue;  // it is the one in the way
      SCOPED_TRACE(std::string(name) + (earlier ? " after an earlier synchronisation" : ""));
      Reset();
      if (earlier) {
        ASSERT_FALSE(fs::WriteFile(dir_ + "/tinytuya.json", "{\"earlier\":true}", 0600));
      }
      ASSERT_FALSE(fs::MkdirAll(dir_ + "/" + name + "/in-the-way", 0755));
      auto r = syncDevices(tuyatest::kSmallID, tuyatest::kSmallSecret, "us", "", dir_);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(text::HasPrefix(r.error().text(), std::string("failed to write ") + name + ": rename "))
          << r.error().text();
      EXPECT_FALSE(fs::Exists(dir_ + "/tinytuya.json.tmp"));
      EXPECT_FALSE(fs::Exists(dir_ + "/devices.json.tmp"));
      EXPECT_FALSE(fs::Exists(dir_ + "/tinytuya.json.old"));
      if (std::string(name) == "devices.json") {
        if (earlier) {
          EXPECT_EQ(readData("tinytuya.json"), "{\"earlier\":true}");
        } else {
          EXPECT_FALSE(fs::Exists(dir_ + "/tinytuya.json"));
        }
      }
    }
  }
}

// Synchronisations of two accounts at once: every one succeeds, and the files end as one
// synchronisation's pair, never one account's credentials beside the other's devices.
TEST_F(CloudSyncTest, ConcurrentSynchronisationsWriteOneAfterTheOther) {
  constexpr int kRuns = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kRuns);
  for (int i = 0; i < kRuns; i++) {
    threads.emplace_back([&, i] {
      bool small = i % 2 == 0;
      auto r = syncDevices(small ? tuyatest::kSmallID : tuyatest::kEmptyID,
                                small ? tuyatest::kSmallSecret : tuyatest::kEmptySecret, "us", "", dir_);
      if (!r.ok()) {
        failures++;
        errors[i] = r.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1];
  Json tiny = Json::parse(readData("tinytuya.json"));
  Json devices = Json::parse(readData("devices.json"));
  if (tiny["apiKey"] == tuyatest::kSmallID) {
    EXPECT_EQ(devices, tuyatest::DevicesOf(tuyatest::kSmallID, 3));
  } else {
    EXPECT_EQ(tiny["apiKey"], tuyatest::kEmptyID);
    EXPECT_EQ(devices, Json::array());
  }
  EXPECT_FALSE(fs::Exists(dir_ + "/tinytuya.json.tmp"));
  EXPECT_FALSE(fs::Exists(dir_ + "/devices.json.tmp"));
}

}  // namespace
}  // namespace kavro::tuya
