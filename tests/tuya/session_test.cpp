// Client sessions: payloads and framing per version, the key negotiation, reading past
// acknowledgements, reply decoding, and every failure, against scripted streams and against
// the device simulator on loopback. Expected frames in the known-answer tests were built
// outside this code base with Python (struct, zlib, hmac, `cryptography`).
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <future>
#include <memory>
#include <set>

#include "core/fs.h"
#include "core/loop.h"
#include "core/text.h"
#include "logger/logger.h"
#include "core/clock.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/refused_port.h"
#include "tests/tools/tuya_sim/device_sim.h"
#include "tests/tuya/hex.h"
#include "tuya/crypto.h"
#include "tuya/frame.h"
#include "tuya/session.h"

namespace kavro::tuya {
namespace {

using namespace std::string_literals;
using json::Json;
using sim::DeviceBehaviour;
using sim::DeviceOptions;
using sim::DeviceSimulator;

const std::string kKey = "0123456789abcdef";
const std::string kMAC = "AA-BB-CC-DD-EE-FF";
constexpr int64_t kNow = 1700000000;

// A stream that replays fixed device bytes and records what the client writes.
struct Script {
  std::string in;
  size_t pos = 0;
  std::string written;
  bool closed = false;
  std::string dialed;
};

// Completes every read and write at once, on the loop.
class ScriptConn : public localConn {
 public:
  explicit ScriptConn(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void Read(size_t n, std::function<void(Error, std::string)> fn) override {
    if (s_->in.size() - s_->pos < n) {
      s_->pos = s_->in.size();
      return fn(Error::New("read script: end of stream"), {});
    }
    std::string got = s_->in.substr(s_->pos, n);
    s_->pos += n;
    fn(Error(), std::move(got));
  }
  void Write(std::string d, std::function<void(Error)> fn) override {
    s_->written += d;
    fn(Error());
  }
  void Close() override { s_->closed = true; }

 private:
  std::shared_ptr<Script> s_;
};

// A resolver that knows every device at ip (none when ip is empty), answering at once.
std::function<void(const Ctx&, const std::string&, std::function<void(std::string)>)> resolvesTo(std::string ip) {
  return [ip](const Ctx&, const std::string&, std::function<void(std::string)> done) { done(ip); };
}

SessionHooks scriptHooks(const std::shared_ptr<Script>& s) {
  SessionHooks h;
  h.resolveDeviceIP = resolvesTo("10.0.0.5");
  h.dial = [s](const Ctx&, const std::string& address, DialDone done) {
    s->dialed = address;
    done(std::shared_ptr<localConn>(std::make_shared<ScriptConn>(s)));
  };
  h.unixNow = [] { return kNow; };
  return h;
}

SessionHooks simHooks(const DeviceSimulator& d, Duration timeout = std::chrono::seconds(5)) {
  SessionHooks h;
  h.resolveDeviceIP = resolvesTo("127.0.0.1");
  h.port = d.Port();
  h.timeout = timeout;
  h.unixNow = [] { return kNow; };
  return h;
}

localClient client(const std::string& version, const SessionHooks& hooks, const std::string& key = kKey) {
  auto c = newLocalClient(kMAC, "10.0.0.5", "dev123", key, version, hooks);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(c).value();
}

// A session's outcome as it arrives on the loop.
using Outcome = std::shared_future<Result<Json>>;
struct Started {
  Outcome outcome;
  SessionDone done;
};
Started outcome() {
  auto p = std::make_shared<std::promise<Result<Json>>>();
  Started s{p->get_future().share(), nullptr};
  auto calls = std::make_shared<std::atomic<int>>(0);
  s.done = [p, calls](Result<Json> r) {
    // A second outcome would be a fault of the session.
    if (calls->fetch_add(1) == 0) p->set_value(std::move(r));
    else ADD_FAILURE() << "a session ended twice";
  };
  return s;
}
// The outcome, waited for by the test (never by the loop).
Result<Json> await(const Outcome& o) {
  if (o.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Error::New("no outcome in 30 s");
  return o.get();
}

Result<Json> queryStatus(const std::string& mac, const std::string& id, const std::string& key,
                         const std::string& version, const SessionHooks& hooks) {
  auto s = outcome();
  QueryStatus(Background(), mac, id, key, version, s.done, hooks);
  return await(s.outcome);
}

Result<Json> setDPS(const std::string& mac, const std::string& id, const std::string& key, const std::string& version,
                    const Json& dps, const SessionHooks& hooks) {
  auto s = outcome();
  SetDPS(Background(), mac, id, key, version, dps, s.done, hooks);
  return await(s.outcome);
}

using testutil::LogCapture;

TEST(SessionTest, NormalizeVersion) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"3.5", "3.5"}, {"3.5.1", "3.5"}, {"3.55", "3.5"}, {"3.4", "3.4"}, {"3.3", "3.3"},
               {"3.2", "3.2"}, {"3.1", "3.1"},   {"3", "3.1"},    {"3.6", "3.1"}, {"v3.3", "3.1"},
               {"", "3.1"},    {" 3.3", "3.1"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeTuyaVersion(c.in), c.want) << c.in;
  // newLocalClient takes an empty version as 3.3.
  auto s = std::make_shared<Script>();
  EXPECT_EQ(client("", scriptHooks(s)).version(), "3.3");
}

TEST(SessionTest, NewLocalClient) {
  auto s = std::make_shared<Script>();
  SessionHooks h = scriptHooks(s);
  localClient c = client("3.4", h);
  EXPECT_EQ(c.mac(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(c.ip(), "10.0.0.5");
  EXPECT_EQ(c.seq(), 1u);
  EXPECT_EQ(c.localKey(), kKey);
  EXPECT_EQ(s->dialed, "");

  auto missing = newLocalClient(kMAC, "", "dev123", kKey, "3.3", h);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "device MAC not found in cache/ARP");

  // A session asks the resolver for the device's MAC as given and dials what it answers, also
  // when the answer comes later, from the loop.
  std::string asked;
  h.resolveDeviceIP = [&](const Ctx&, const std::string& mac, std::function<void(std::string)> done) {
    asked = mac;
    loop::Post([done = std::move(done)] { done(""); });
  };
  auto r = queryStatus("AA-BB-CC-DD-EE-FF", "dev123", kKey, "3.3", h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "device MAC not found in cache/ARP");
  EXPECT_EQ(asked, "AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(s->dialed, "");
}

TEST(SessionTest, DeriveSessionKeyKnownAnswers) {
  auto k34 = deriveSessionKey(kKey, "0123456789abcdef", "fedcba9876543210", "3.4");
  ASSERT_TRUE(k34.ok());
  EXPECT_EQ(X(*k34), "6575cf6b37479d9215337ff9767fe786");
  auto k35 = deriveSessionKey(kKey, "0123456789abcdef", "fedcba9876543210", "3.5");
  ASSERT_TRUE(k35.ok());
  EXPECT_EQ(X(*k35), "34165bab783422860c0c23b2d48cf7a5");
}

TEST(SessionTest, PayloadsPerVersion) {
  auto s = std::make_shared<Script>();
  auto h = scriptHooks(s);
  Json dps = {{"1", true}};
  for (const char* v : {"3.1", "3.2", "3.3"}) {
    localClient c = client(v, h);
    EXPECT_EQ(c.buildStatusPayload(),
              std::make_pair(10u, std::string(R"({"devId":"dev123","gwId":"dev123","t":"1700000000","uid":"dev123"})")));
    EXPECT_EQ(c.buildControlPayload(dps),
              std::make_pair(7u, std::string(R"({"devId":"dev123","dps":{"1":true},"t":"1700000000","uid":"dev123"})")));
  }
  for (const char* v : {"3.4", "3.5"}) {
    localClient c = client(v, h);
    EXPECT_EQ(c.buildStatusPayload(), std::make_pair(16u, std::string("{}")));
    EXPECT_EQ(c.buildControlPayload(dps),
              std::make_pair(13u, std::string(R"({"data":{"dps":{"1":true}},"protocol":5,"t":1700000000})")));
  }
}

TEST(SessionTest, EncodePacketKnownAnswers) {
  auto s = std::make_shared<Script>();
  auto h = scriptHooks(s);
  const std::string status33 =
      "000055aa000000010000000a00000058d136205043d3aaf4a21fdd2b78ba3af885cb4f43ff414a9374c03b669e9d2f8b49b9c47a3d78df0d"
      "20268e27f855ae0264cf3276e8997c84f29b1ac6d0a3f0df0efea48a0091daa595a3a780fe13bd0e94987c700000aa55";
  const std::string control33 =
      "000055aa000000010000000700000067332e33000000000000000000000000d136205043d3aaf4a21fdd2b78ba3af82125e1846bd4f824"
      "d1b2e468c2399266fdb4e59636692f030d6d4d2ca6d6ba4e6960614b03d5132ed58499f77e7e4793ec1c311bf3d1558126d90a8edd322910"
      "8479245b0000aa55";
  {
    // 3.3 status: command 10, ECB ciphertext without version header, CRC-32 trailer.
    localClient c = client("3.3", h);
    auto [cmd, payload] = c.buildStatusPayload();
    auto f = c.encodePacket(cmd, payload);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(X(*f), status33);
    EXPECT_EQ(c.seq(), 2u);
  }
  {
    // 3.3 control: command 7, clear version header, then the ciphertext.
    localClient c = client("3.3", h);
    auto [cmd, payload] = c.buildControlPayload({{"1", true}});
    auto f = c.encodePacket(cmd, payload);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(X(*f), control33);
  }
  {
    // 3.1 status: the JSON in clear, no header, CRC-32 trailer.
    localClient c = client("3.1", h);
    auto [cmd, payload] = c.buildStatusPayload();
    EXPECT_EQ(X(c.encodePacket(cmd, payload).value()),
              "000055aa000000010000000a0000004a7b226465764964223a22646576313233222c2267774964223a22646576313233222c"
              "2274223a2231373030303030303030222c22756964223a22646576313233227d4b8cc7d40000aa55");
  }
  {
    // 3.1 control: "3.1", digits 8 to 24 of the MD5 of "data=" + B + "||lpv=3.1||" + key, then
    // B, the base64 text of the ECB ciphertext.
    localClient c = client("3.1", h);
    auto [cmd, payload] = c.buildControlPayload({{"1", true}});
    auto f = c.encodePacket(cmd, payload);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(X(*f),
              "000055aa000000010000000700000087332e316430636664303437396662633135646530545967554550547176536948393072"
              "654c6f362b43456c345952723150676b30624c6b614d49356b6d6239744f57574e6d6b76417731745453796d3172704f6157"
              "42685377505645793756684a6e33666e35486b2b77634d52767a305657424a746b4b6a7430794b52413d246e09290000aa55");
    EXPECT_EQ(f->substr(16, 19), "3.1d0cfd0479fbc15de");
  }
  {
    // 3.5: a 6699 frame sealed with the key in force; the header sits inside the plaintext.
    localClient c = client("3.5", h);
    auto f = c.encodePacket(kCmdControlNew, "{}");
    ASSERT_TRUE(f.ok());
    auto m = unpack6699Message(*f, kKey);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->payload, "3.5" + std::string(12, '\0') + "{}");
    auto q = unpack6699Message(c.encodePacket(kCmdDPQueryNew, "{}").value(), kKey);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->payload, "{}");
  }
}

TEST(SessionTest, Version34ExchangeByteForByte) {
  // The device replies to the negotiation, acknowledges the query with an empty frame, then
  // answers; every frame the client writes is fixed by the nonces and keys.
  auto s = std::make_shared<Script>();
  s->in = H(
      "000055aa000000640000000400000068000000000b4bd671f6707f09b838c3d6ca1c6a3d34a8706148aba7b9e47b4fd03c3428475216"
      "353fe75fa1cb7918233866ab9feb377222e061a924c591cd9c27ea163ed49526963c4d194ddd935dcb2a313839ee64ab7610a8ec9657"
      "030ca9185bfdc6740000aa55000055aa000000650000001000000028000000000c51b00ce5c38e5a869738a6acb37807d4161f4b00df3e"
      "27f3ac1649d8a8bff20000aa55000055aa000000660000001000000048000000001955105efbf5be3514f00e8b4e10d683d2a87b61e6e4"
      "8f0c5933b88ed41d1b99ecacf3a182c2a1d926a32f0efbd66b58976659d99482f8c210cdd1d48d771c6d0000aa55");
  // The device's nonce in that script is "fedcba9876543210".
  auto r = queryStatus(kMAC, "dev123", kKey, "3.4", scriptHooks(s));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(X(s->written),
            "000055aa00000001000000030000004472727e881edcfd0100a718687909b565377222e061a924c591cd9c27ea163ed4d7dd1f9eb6"
            "0b8cb5b90748aa228534c62460d05b84665c9e692efc896dd77d680000aa55000055aa000000020000000500000054cc13bb43e931"
            "5e81c13ab515dba966c4bf12deba0332d197d68c4559dcff842f377222e061a924c591cd9c27ea163ed4caf77eaf05f5e405843eaf"
            "a1041d3226f95714beb426e89dcb3b7fdc5af3c9ad0000aa55000055aa00000003000000100000003428bad438110dae722c4089f9"
            "c4f9e904c8f973b3c51d0daf3c263b0b2b1c91eb3fb39c79f9d034b0ec20bab389ef4bd90000aa55");
  EXPECT_EQ(*r, Json::parse(R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"10.0.0.5","device_id":"dev123",
                                "dps":{"1":true,"2":50}})"));
  EXPECT_EQ(s->dialed, "10.0.0.5:6668");
  EXPECT_TRUE(s->closed);
}

TEST(SessionTest, CloseResetsTheRecord) {
  auto s = std::make_shared<Script>();
  localClient c = client("3.4", scriptHooks(s));
  ASSERT_TRUE(c.negotiationStart().ok());
  ASSERT_TRUE(c.encodePacket(kCmdDPQueryNew, "{}").ok());
  EXPECT_EQ(c.seq(), 3u);
  c.close();
  EXPECT_EQ(c.seq(), 1u);
  EXPECT_EQ(c.localKey(), kKey);
}

TEST(SessionTest, DecodePayload) {
  auto s = std::make_shared<Script>();
  auto h = scriptHooks(s);
  auto ecb = [](std::string_view t) { return encryptECB(kKey, t).value(); };
  const std::string hdr33 = "3.3" + std::string(12, '\0');
  struct Case {
    const char* name;
    const char* version;
    std::string payload;
    std::string want;  // JSON, or "error:" + text
  } cases[] = {
      {"3.3 with header", "3.3", hdr33 + ecb(R"({"dps":{"1":1}})"), R"({"dps":{"1":1}})"},
      {"3.3 without header", "3.3", ecb(R"({"dps":{"1":2}})"), R"({"dps":{"1":2}})"},
      {"3.2 header is its own", "3.2", "3.2" + std::string(12, '\0') + ecb("{}"), "{}"},
      {"3.1 clear", "3.1", R"({"dps":{"1":3}})", R"({"dps":{"1":3}})"},
      {"3.1 signed", "3.1", "3.1b6aafbdf2b1ea6870TYgUEPTqvSiH90reLo6+CEl4YRr1Pgk0bLkaMI5kmYxg22EvSjLSyBhnrhIgsoq",
       R"({"devId":"dev123","dps":{"1":true}})"},
      {"3.1 signed, signature not checked", "3.1",
       "3.1" + std::string(16, '0') + "0TYgUEPTqvSiH90reLo6+CEl4YRr1Pgk0bLkaMI5kmYxg22EvSjLSyBhnrhIgsoq",
       R"({"devId":"dev123","dps":{"1":true}})"},
      {"3.1 raw ciphertext (older firmware)", "3.1", "3.1" + std::string(16, 's') + ecb(R"({"a":1})"), R"({"a":1})"},
      {"3.1 signed on 3.3", "3.3", "3.1" + std::string(16, 's') + Base64Encode(ecb(R"({"a":1})")), R"({"a":1})"},
      {"3.4", "3.4", ecb("3.4" + std::string(12, '\0') + R"({"dps":{"1":4}})"), R"({"dps":{"1":4}})"},
      {"3.5 header", "3.5", "3.5" + std::string(12, '\0') + R"({"dps":{"1":5}})", R"({"dps":{"1":5}})"},
      {"3.5 plain", "3.5", R"({"dps":{"1":6}})", R"({"dps":{"1":6}})"},
      {"data.dps lifted", "3.5", R"({"data":{"dps":{"1":7}},"dps":{"1":0}})",
       R"({"data":{"dps":{"1":7}},"dps":{"1":7}})"},
      {"data without dps", "3.5", R"({"data":{"x":1}})", R"({"data":{"x":1}})"},
      {"data not object", "3.5", R"({"data":[1],"dps":{"1":8}})", R"({"data":[1],"dps":{"1":8}})"},
      {"3.1 header too short", "3.1", "3.1abcdefgh", "error:tuya 3.1 payload shorter than its header"},
      {"3.3 header too short", "3.3", "3.3\0\0"s, "error:tuya payload shorter than its version header"},
      {"3.5 header too short", "3.5", "3.5{}", "error:tuya payload shorter than its version header"},
      {"3.3 not ecb", "3.3", "not sixteen", "error:ciphertext is not a multiple of the block size"},
      {"3.1 signed not ecb", "3.1", "3.1" + std::string(16, 's') + "abc",
       "error:ciphertext is not a multiple of the block size"},
      {"array", "3.5", "[1,2]", "error:decode tuya reply: not a json object"},
      {"string", "3.1", R"("dps")", "error:decode tuya reply: not a json object"},
  };
  for (const auto& c : cases) {
    localClient cl = client(c.version, h);
    auto r = cl.decodePayload(c.payload);
    if (text::HasPrefix(c.want, "error:")) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.want.substr(6)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, Json::parse(c.want)) << c.name;
    }
  }
  // Text that is not JSON fails with the decoder's error.
  auto garbage = client("3.5", h).decodePayload("{not json");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(text::HasPrefix(garbage.error().text(), "decode tuya reply: ")) << garbage.error().text();
}

TEST(SessionTest, Decode34FailureIsLogged) {
  LogCapture log;
  auto s = std::make_shared<Script>();
  localClient c = client("3.4", scriptHooks(s));
  std::string payload(40, '\x01');  // not whole blocks
  auto r = c.decodePayload(payload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ciphertext is not a multiple of the block size");
  std::string out = log.Text();
  EXPECT_NE(out.find("level=WARN msg=\"tuya v3.4 decode failed\" payload_len=40 payload_prefix=" +
                     text::HexEncode(std::string(24, '\x01'))),
            std::string::npos)
      << out;
}

// ---- against the simulator -------------------------------------------------------------

struct SimFixture {
  DeviceSimulator dev;
  explicit SimFixture(const std::string& version, DeviceBehaviour b = {}, Json dps = {{"1", false}, {"2", 20}}) {
    DeviceOptions o;
    o.version = version;
    o.deviceID = "dev123";
    o.localKey = kKey;
    o.dps = std::move(dps);
    o.behaviour = std::move(b);
    Error err = dev.Start(std::move(o));
    EXPECT_FALSE(err) << err.text();
  }
};

class SimVersionTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SimVersionTest, QueryAndSetAgainstDevice) {
  const std::string v = GetParam();
  SimFixture f(v);
  auto hooks = simHooks(f.dev);

  auto st = queryStatus(kMAC, "dev123", kKey, v, hooks);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(*st, Json::parse(R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"127.0.0.1","device_id":"dev123",
                                 "dps":{"1":false,"2":20}})"));

  auto set = setDPS(kMAC, "dev123", kKey, v, {{"1", true}}, hooks);
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(*set, Json::parse(R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"127.0.0.1","device_id":"dev123",
                                  "results":{"1":true}})"));
  EXPECT_EQ(f.dev.DPS(), Json::parse(R"({"1":true,"2":20})"));

  auto again = queryStatus(kMAC, "dev123", kKey, v, hooks);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ((*again)["dps"], Json::parse(R"({"1":true,"2":20})"));

  // Sequence numbers start at 1 in every session; 3.4 and 3.5 negotiate first.
  std::vector<std::tuple<uint32_t, uint32_t, bool>> want;  // seq, cmd, version header
  bool session = v == "3.4" || v == "3.5";
  uint32_t status = session ? 16 : 10, control = session ? 13 : 7;
  for (uint32_t cmd : {status, control, status}) {
    uint32_t seq = 1;
    if (session) {
      want.emplace_back(seq++, 3, false);
      want.emplace_back(seq++, 5, false);
    }
    want.emplace_back(seq, cmd, cmd == control && v != "3.1");
  }
  auto got = f.dev.Received();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(std::make_tuple(got[i].seq, got[i].cmd, got[i].versionHeader), want[i]) << "frame " << i;
    EXPECT_EQ(got[i].prefix, v == "3.5" ? kPrefix6699 : kPrefix55AA);
    // 3.1: queries in clear, the control in the signed base64 form (the device checks both).
    EXPECT_EQ(got[i].signedV31, v == "3.1" && got[i].cmd == control) << "frame " << i;
  }
  if (session) {
    EXPECT_EQ(got[0].data, std::string(sessionLocalNonce));
  }
  EXPECT_TRUE(f.dev.Problems().empty()) << f.dev.Problems()[0];
  EXPECT_TRUE(f.dev.WaitConnectionsEnded(3, std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Versions, SimVersionTest, ::testing::Values("3.1", "3.3", "3.4", "3.5"),
                         [](const auto& info) {
                           std::string name(1, 'v');  // "3.4" -> "v34"
                           for (char ch : info.param)
                             if (ch != '.') name.push_back(ch);
                           return name;
                         });

TEST(SessionSimTest, ReplyShapes) {
  struct Case {
    const char* name;
    const char* version;
    DeviceBehaviour b;
    std::string want_dps;
  };
  DeviceBehaviour wrap;
  wrap.wrapDps = true;
  DeviceBehaviour hdr;
  hdr.versionHeaderInReply = true;
  DeviceBehaviour signed31;
  signed31.signedV31Reply = true;
  DeviceBehaviour raw31;
  raw31.rawV31Reply = true;
  DeviceBehaviour nodps;
  nodps.replyOverride = R"({"devId":"dev123","online":true})";
  DeviceBehaviour acks;
  acks.emptyAcks = 3;
  Case cases[] = {
      {"3.4 data.dps", "3.4", wrap, R"({"1":false,"2":20})"},
      {"3.5 data.dps", "3.5", wrap, R"({"1":false,"2":20})"},
      {"3.3 clear header", "3.3", hdr, R"({"1":false,"2":20})"},
      {"3.5 header", "3.5", hdr, R"({"1":false,"2":20})"},
      {"3.1 signed", "3.1", signed31, R"({"1":false,"2":20})"},
      {"3.1 raw ciphertext", "3.1", raw31, R"({"1":false,"2":20})"},
      {"no dps", "3.3", nodps, R"({"devId":"dev123","online":true})"},
      {"acks 3.3", "3.3", acks, R"({"1":false,"2":20})"},
      {"acks 3.4", "3.4", acks, R"({"1":false,"2":20})"},
      {"acks 3.5", "3.5", acks, R"({"1":false,"2":20})"},
  };
  for (const auto& c : cases) {
    SimFixture f(c.version, c.b);
    auto r = queryStatus(kMAC, "dev123", kKey, c.version, simHooks(f.dev));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ((*r)["dps"], Json::parse(c.want_dps)) << c.name;
  }
}

TEST(SessionSimTest, SetDPSReturnsWhatWasRequested) {
  DeviceBehaviour b;
  b.replyOverride = R"({"dps":{"1":false,"9":"other"}})";
  SimFixture f("3.5", b);
  auto r = setDPS(kMAC, "dev123", kKey, "3.5", {{"1", true}, {"3", "warm"}}, simHooks(f.dev));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)["results"], Json::parse(R"({"1":true,"3":"warm"})"));
}

TEST(SessionSimTest, Version31ControlUnderAnotherKeyIsRefusedByTheDevice) {
  SimFixture f("3.1");
  // The query travels in clear, so any key reads it; the control is signed and sealed with the
  // key, which the device checks.
  ASSERT_TRUE(queryStatus(kMAC, "dev123", "fedcba9876543210", "3.1", simHooks(f.dev)).ok());
  auto r = setDPS(kMAC, "dev123", "fedcba9876543210", "3.1", {{"1", true}}, simHooks(f.dev));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.dev.Problems(), std::vector<std::string>{"3.1 signature mismatch"});
  EXPECT_EQ(f.dev.DPS(), Json::parse(R"({"1":false,"2":20})"));
}

TEST(SessionSimTest, NegotiatedKeyIsUsedForTheCommand) {
  for (const char* v : {"3.4", "3.5"}) {
    SimFixture f(v);
    ASSERT_TRUE(queryStatus(kMAC, "dev123", kKey, v, simHooks(f.dev)).ok());
    auto want = deriveSessionKey(kKey, sessionLocalNonce, "fedcba9876543210", v);
    EXPECT_EQ(f.dev.LastSessionKey(), want.value()) << v;
    // The device read the third frame under the session key; a frame keyed otherwise would
    // have been refused and reported.
    EXPECT_TRUE(f.dev.Problems().empty()) << v;
  }
}

TEST(SessionSimTest, Failures) {
  using N = DeviceBehaviour::Negotiation;
  auto with = [](auto set) {
    DeviceBehaviour b;
    set(b);
    return b;
  };
  struct Case {
    const char* name;
    const char* version;
    DeviceBehaviour b;
    std::string want;  // exact text, or a prefix when it ends with "*"
    std::string key = kKey;
  } cases[] = {
      {"wrong negotiation command", "3.4", with([](auto& b) { b.negotiation = N::WrongCommand; }),
       "session negotiation step 2 returned wrong command: 6"},
      {"wrong negotiation command 3.5", "3.5", with([](auto& b) { b.negotiation = N::WrongCommand; }),
       "session negotiation step 2 returned wrong command: 6"},
      {"short negotiation", "3.4", with([](auto& b) { b.negotiation = N::ShortReply; }),
       "session negotiation response too short"},
      {"short negotiation 3.5", "3.5", with([](auto& b) { b.negotiation = N::ShortReply; }),
       "session negotiation response too short"},
      {"bogus proof", "3.4", with([](auto& b) { b.negotiation = N::WrongProof; }),
       "session negotiation hmac mismatch"},
      {"bogus proof 3.5", "3.5", with([](auto& b) { b.negotiation = N::WrongProof; }),
       "session negotiation hmac mismatch"},
      {"wrong hmac", "3.4", with([](auto& b) { b.corruptTrailer = true; }), "tuya response hmac mismatch"},
      {"wrong crc", "3.3", with([](auto& b) { b.corruptTrailer = true; }), "tuya response crc mismatch"},
      {"wrong crc 3.1", "3.1", with([](auto& b) { b.corruptTrailer = true; }), "tuya response crc mismatch"},
      {"wrong tag", "3.5", with([](auto& b) { b.corruptTrailer = true; }), "cipher: message authentication failed"},
      {"unknown prefix", "3.3", with([](auto& b) { b.unknownPrefix = true; }), "unknown tuya packet prefix: 12345678"},
      {"truncated", "3.3", with([](auto& b) { b.truncateReply = true; }), "read tcp 127.0.0.1:*"},
      {"truncated 3.5", "3.5", with([](auto& b) { b.truncateReply = true; }), "read tcp 127.0.0.1:*"},
      {"hang-up", "3.4", with([](auto& b) { b.hangUp = true; }), "read tcp 127.0.0.1:*"},
      {"not json", "3.3", with([](auto& b) { b.replyOverride = "hello"; }), "decode tuya reply: *"},
      {"not an object", "3.5", with([](auto& b) { b.replyOverride = "[1]"; }),
       "decode tuya reply: not a json object"},
      {"short key 3.3", "3.3", with([](auto&) {}), "invalid aes key size 15", "0123456789abcde"},
      {"short key 3.4", "3.4", with([](auto&) {}), "invalid aes key size 15", "0123456789abcde"},
      {"short key 3.5", "3.5", with([](auto&) {}), "invalid aes key size 15", "0123456789abcde"},
      {"wrong key 3.3", "3.3", with([](auto&) {}), "*", "fedcba9876543210"},
  };
  for (const auto& c : cases) {
    SimFixture f(c.version, c.b);
    auto r = queryStatus(kMAC, "dev123", c.key, c.version, simHooks(f.dev));
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.want.back() == '*') {
      EXPECT_TRUE(text::HasPrefix(r.error().text(), c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
    // The connection was opened and is closed on the way out.
    EXPECT_TRUE(f.dev.WaitConnectionsEnded(1, std::chrono::seconds(5))) << c.name;
    EXPECT_EQ(f.dev.Accepted(), 1) << c.name;
  }
}

// The deadline runs on the session's time source: the test moves it once the device holds
// the frame the session waits on.
TEST(SessionSimTest, DeadlineBoundsTheWholeExchange) {
  using N = DeviceBehaviour::Negotiation;
  DeviceBehaviour silent;
  silent.silent = true;
  DeviceBehaviour silentNeg;
  silentNeg.negotiation = N::Silent;
  DeviceBehaviour acksThenSilent;
  acksThenSilent.emptyAcks = 2;
  acksThenSilent.silent = true;
  struct Case {
    const char* name;
    const char* version;
    DeviceBehaviour b;
    size_t frames;  // what the device has received when it falls silent
  } cases[] = {{"silent 3.3", "3.3", silent, 1},
               {"silent 3.5", "3.5", silent, 3},
               {"silent negotiation", "3.4", silentNeg, 1},
               {"acknowledged, then silent", "3.4", acksThenSilent, 3}};
  for (const auto& c : cases) {
    SimFixture f(c.version, c.b);
    ManualTime clock;
    SessionHooks h = simHooks(f.dev, std::chrono::milliseconds(300));
    h.time = &clock;
    auto s = outcome();
    QueryStatus(Background(), kMAC, "dev123", kKey, c.version, s.done, h);
    ASSERT_TRUE(testutil::Eventually([&] { return f.dev.Received().size() >= c.frames; }, std::chrono::seconds(10)))
        << c.name;
    // The negotiation does not restart the clock: one budget from the connect.
    clock.Advance(std::chrono::milliseconds(299));
    EXPECT_EQ(s.outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.name;
    clock.Advance(std::chrono::milliseconds(1));
    // The timer's callback ends the session before Advance returns.
    ASSERT_EQ(s.outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << c.name;
    auto r = s.outcome.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(IsDeadlineExceeded(r.error())) << c.name << ": " << r.error().text();
    // Normally the deadline finds the session waiting for the reply; when the write's
    // completion had not reached the loop yet, the write reports it instead.
    const std::string peer = " tcp 127.0.0.1:" + std::to_string(f.dev.Port()) + ": i/o timeout";
    EXPECT_TRUE(r.error().text() == "read" + peer || r.error().text() == "write" + peer)
        << c.name << ": " << r.error().text();
    EXPECT_EQ(clock.Pending(), 0u) << c.name;
    EXPECT_TRUE(f.dev.WaitConnectionsEnded(1, std::chrono::seconds(5))) << c.name;
  }
}

// A connect that never completes is bounded by the same budget, and abandoned through its
// context.
TEST(SessionTest, DialDeadline) {
  ManualTime clock;
  SessionHooks h = scriptHooks(std::make_shared<Script>());
  h.time = &clock;
  h.timeout = std::chrono::seconds(2);
  Ctx dialCtx;
  DialDone pending;
  h.dial = [&](const Ctx& ctx, const std::string&, DialDone done) {
    dialCtx = ctx;
    pending = std::move(done);
  };
  auto s = outcome();
  QueryStatus(Background(), kMAC, "dev123", kKey, "3.3", s.done, h);
  ASSERT_TRUE(testutil::Eventually([&] { return clock.Pending() == 1; }, std::chrono::seconds(10)));
  testutil::RunOnLoop([] {});
  ASSERT_TRUE(dialCtx);
  EXPECT_FALSE(dialCtx->Done());
  clock.Advance(std::chrono::seconds(2));
  ASSERT_EQ(s.outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  auto r = s.outcome.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp 10.0.0.5:6668: i/o timeout");
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
  EXPECT_TRUE(dialCtx->Done());
  // A connection that comes after all is closed at once and changes nothing.
  auto late = std::make_shared<Script>();
  testutil::RunOnLoop([&] { pending(std::shared_ptr<localConn>(std::make_shared<ScriptConn>(late))); });
  EXPECT_TRUE(late->closed);
}

// Ending the caller's context (the client went away) ends the session at once: the device's
// connection is closed and nothing waits for the deadline.
TEST(SessionSimTest, EndingTheContextEndsTheSession) {
  DeviceBehaviour silent;
  silent.silent = true;
  SimFixture f("3.4", silent);
  ManualTime clock;
  SessionHooks h = simHooks(f.dev);
  h.time = &clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto s = outcome();
  QueryStatus(ctx, kMAC, "dev123", kKey, "3.4", s.done, h);
  ASSERT_TRUE(testutil::Eventually([&] { return f.dev.Received().size() >= 3; }, std::chrono::seconds(10)));
  cancel();
  auto r = await(s.outcome);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "tuya session 127.0.0.1:" + std::to_string(f.dev.Port()) + ": context canceled");
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_TRUE(f.dev.WaitConnectionsEnded(1, std::chrono::seconds(5)));
  EXPECT_EQ(clock.Pending(), 0u);

  // A context that has ended already stops the session before it dials.
  int dials = 0;
  h.dial = [&dials](const Ctx&, const std::string&, DialDone) { dials++; };
  auto again = outcome();
  QueryStatus(ctx, kMAC, "dev123", kKey, "3.3", again.done, h);
  auto r2 = await(again.outcome);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().Is(ErrCanceled()));
  EXPECT_EQ(dials, 0);
}

// The names of the process's threads but the main one, the simulator's left out.
std::vector<std::string> clientThreadNames() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return names;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    auto comm = fs::ReadFile("/proc/self/task/" + tid + "/comm", 64);
    if (!comm) continue;  // ended meanwhile
    std::string name(text::TrimSpace(*comm));
    if (name != DeviceSimulator::kThreadName) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// A session runs on the loop: while it connects, negotiates and waits for a device, the
// process has its main thread, the loop and the pool's threads (none of them busy with it),
// and no thread of the session's own.
TEST(SessionSimTest, RunsOnTheLoopWithoutThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime keeps a background thread of its own in the process";
#endif
  DeviceBehaviour silent;
  silent.silent = true;
  struct Case {
    const char* version;
    DeviceBehaviour b;
    bool ok;
  } cases[] = {{"3.5", {}, true}, {"3.4", silent, false}, {"3.3", {}, true}};
  // The loop started and named before counting: a thread is named by itself just after it
  // starts.
  testutil::RunOnLoop([] {});
  for (const auto& c : cases) {
    SimFixture f(c.version, c.b);
    ManualTime clock;
    SessionHooks hooks = simHooks(f.dev, std::chrono::milliseconds(300));
    hooks.time = &clock;
    auto s = outcome();
    QueryStatus(Background(), kMAC, "dev123", kKey, c.version, s.done, hooks);
    size_t most = 0, beyond = 0, busy = 0;
    std::set<std::string> seen;
    auto sample = [&] {
      auto names = clientThreadNames();
      // Read after the listing: a pool thread listed was started by then.
      auto stats = loop::PoolStats();
      const size_t ours = 1 + stats.pool_threads;  // the loop and the pool
      most = std::max(most, names.size());
      if (names.size() > ours) beyond = std::max(beyond, names.size() - ours);
      busy = std::max(busy, stats.pool_busy + stats.pool_queued);
      seen.insert(names.begin(), names.end());
    };
    // A silent device holds the session until its deadline: sample all along the wait.
    if (!c.ok) {
      ASSERT_TRUE(testutil::Eventually([&] {
        sample();
        return f.dev.Received().size() >= 3;
      }, std::chrono::seconds(10)));
      for (int i = 0; i < 20; i++) sample();
      EXPECT_EQ(s.outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.version;
      clock.Advance(std::chrono::milliseconds(300));
    }
    do {
      sample();
    } while (s.outcome.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready);
    EXPECT_EQ(s.outcome.get().ok(), c.ok) << c.version;
    EXPECT_GE(most, 1u) << c.version;  // the loop
    EXPECT_LE(most, 1 + loop::kPoolThreads) << c.version;
    EXPECT_EQ(beyond, 0u) << c.version;
    EXPECT_EQ(busy, 0u) << c.version << ": the pool served the session";
    for (const auto& name : seen) EXPECT_TRUE(name == "loop" || name == "pool") << c.version << ": " << name;
  }
}

TEST(SessionSimTest, ConnectAndResolveFailures) {
  // A port nobody listens on.
  testutil::RefusedPort refused;
  int port = refused.port();

  SessionHooks h;
  h.resolveDeviceIP = resolvesTo("127.0.0.1");
  h.port = port;
  auto r = queryStatus(kMAC, "dev123", kKey, "3.3", h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");

  h.resolveDeviceIP = resolvesTo("");
  int dials = 0;
  h.dial = [&](const Ctx&, const std::string&, DialDone done) {
    dials++;
    done(Error::New("unreachable"));
  };
  auto missing = setDPS(kMAC, "dev123", kKey, "3.3", {{"1", true}}, h);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "device MAC not found in cache/ARP");
  EXPECT_EQ(dials, 0);
}

TEST(SessionSimTest, ReceiveLogLinesCarryNoSecrets) {
  LogCapture log;
  DeviceBehaviour b;
  b.emptyAcks = 1;
  SimFixture f("3.4", b);
  ASSERT_TRUE(queryStatus(kMAC, "dev123", kKey, "3.4", simHooks(f.dev)).ok());
  std::string out = log.Text();
  // Negotiation reply (64 bytes of ciphertext), the acknowledgement, then the reply.
  EXPECT_NE(out.find(R"(msg="tuya recv" sent_cmd=3 recv_cmd=4 payload_len=64 prefix=000055aa)"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(msg="tuya recv" sent_cmd=16 recv_cmd=16 payload_len=0 prefix=000055aa)"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(kKey), std::string::npos);
  EXPECT_EQ(out.find(text::HexEncode(kKey)), std::string::npos);
  EXPECT_EQ(out.find(text::HexEncode(f.dev.LastSessionKey())), std::string::npos);
}

}  // namespace
}  // namespace kavro::tuya
