// LAN discovery: datagram forms, parsing, the repeat filter, merging and enrichment, and whole
// runs over replaced socket hooks and over real sockets on loopback.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <set>
#include <tuple>

#include "core/clock.h"
#include "core/loop.h"
#include "core/text.h"
#include "tests/testutil/manual_time.h"
#include "tests/tuya/scripted_udp.h"
#include "tuya/crypto.h"
#include "tuya/frame.h"
#include "tuya/udp.h"

namespace kavro::tuya {
namespace {

using namespace std::chrono_literals;

std::string unhex(std::string_view h) { return *text::HexDecode(h); }

std::string frame55AA(uint32_t cmd, std::string_view data, uint32_t crc = 0) {
  std::string f;
  putUint32(f, kPrefix55AA);
  putUint32(f, 0);
  putUint32(f, cmd);
  putUint32(f, static_cast<uint32_t>(data.size() + 8));
  f += data;
  putUint32(f, crc);
  putUint32(f, kSuffix55AA);
  return f;
}

// Worked out apart from this code (openssl enc -aes-128-ecb and Python's AES-GCM) for the
// request of interface 10.232.0.1 and for a device announcement.
constexpr const char* kReq6666 =
    "000055aa0000000000000025000000287b2266726f6d223a22617070222c226970223a2231302e3233322e302e31227d000000000000aa55";
constexpr const char* kReq6667 =
    "000055aa000000000000002500000038af8a8da5258acb3ba1230aa5de2ad1fc021e1d48a97c74f4ddc5ea9aa21179c32dd3a795424f28"
    "79a4492a51a7d90f07000000000000aa55";
constexpr const char* kReq7000 =
    "00006699000000000000000000250000003c00000000000000000000000023554b63210aae5ca6a232ab58f3cbfa3ce870dafaacccb6eb"
    "9ae7b5f6d7756ff3b3a07b0cebd61427678681dd8db34a00009966";
constexpr const char* kAnnounceJSON =
    R"({"ip":"192.168.1.50","gwId":"bf01","active":2,"ability":0,"encrypt":true,"productKey":"pk1","version":"3.3"})";
constexpr const char* kAnn6667 =
    "000055aa00000000000000130000007c00000000d09766676f3369eb10b5e9f132fd802a70172896956a9e330910344d11ac363fbbadc0"
    "6c25bf6933f127c9c9ca0ac5162653c850b055fc112f05a1347e26f0fe7e6fd47351a96972bdc91a04690e1ee12ede104287ecf57108d6"
    "d2eedba67df07a23e3b2249f5adf48a714f851aaf4395f9fda120000aa55";
constexpr const char* kAnn7000 =
    "00006699000000000007000000130000008c0102030405060708090a0b0ce832b6aa9df057105623e54c25134c744e2fff5683de91732b"
    "13e69622be134cfc1a64b1265a13bad51e625ef95e628b594294ec2e7a401f70a2c805ac615e52a62c7a4892210b9511d46f79266727823"
    "db210911a5166a5c10a3a722a5fdc23d2182df819e886e32eafdc48802fc2839c202d630478b7d2b6ac5e4ff10ccaf800009966";

TEST(DiscoveryRequest, BytesPerPort) {
  struct Case {
    int port;
    const char* hex;
  } cases[] = {{6666, kReq6666}, {6667, kReq6667}, {7000, kReq7000}};
  for (const auto& c : cases) {
    auto got = buildDiscoveryRequestPayloadForPort("10.232.0.1", c.port);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(text::HexEncode(*got), c.hex) << "port " << c.port;
    // Our own request read back is a request: decoded, but never accepted as a device.
    auto decoded = decodeDiscoveryPacket(*got);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, R"({"from":"app","ip":"10.232.0.1"})");
    EXPECT_FALSE(parseDiscoveryMessage(*got, c.port, {"10.232.0.1", 6666}).accepted);
  }
  EXPECT_FALSE(buildDiscoveryRequestPayloadForPort("10.232.0.1", 6668).ok());
}

TEST(DecodeDiscovery, AcceptedForms) {
  const std::string ann = kAnnounceJSON;
  std::string withRet = std::string(4, '\0') + ann;
  std::string ecbNoRet = frame55AA(0x13, *EncryptECB(udpDiscoveryKey(), ann));
  std::string ecbWithJunkCode = frame55AA(0x13, "\x01\x02\x03\x04" + *EncryptECB(udpDiscoveryKey(), ann));
  struct Case {
    std::string name, datagram;
  } cases[] = {
      {"plain json", ann},
      {"55aa clear with return code", frame55AA(0x13, withRet)},
      {"55aa clear without return code", frame55AA(0x13, ann)},
      {"55aa clear, wrong crc", frame55AA(0x13, withRet, 0xdeadbeef)},
      {"55aa clear after a non-zero word", frame55AA(0x13, "\x01\x02\x03\x04" + ann)},
      {"55aa ecb, known answer", unhex(kAnn6667)},
      {"55aa ecb without return code", ecbNoRet},
      {"55aa ecb after a non-zero word", ecbWithJunkCode},
      {"6699 gcm, known answer", unhex(kAnn7000)},
  };
  for (const auto& c : cases) {
    auto got = decodeDiscoveryPacket(c.datagram);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, ann) << c.name;
  }
  // Bytes beyond 16 + L are ignored as long as the datagram still ends in the suffix.
  std::string longer = frame55AA(0x13, withRet);
  std::string padded = longer.substr(0, longer.size() - 4) + std::string(8, 'x') + longer.substr(longer.size() - 4);
  // L still covers only the original data, so the 8 extra bytes and the old suffix lie beyond it.
  auto got = decodeDiscoveryPacket(padded);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, ann);
}

TEST(DecodeDiscovery, Rejections) {
  const std::string ann = kAnnounceJSON;
  std::string badSuffix = frame55AA(0x13, ann);
  badSuffix.back() = 0x56;
  std::string shortL = frame55AA(0x13, ann);
  shortL[15] = 7;  // L below 8
  std::string longL = frame55AA(0x13, ann);
  longL[14] = 0x10;  // L beyond the datagram
  std::string hugeL = frame55AA(0x13, ann);
  hugeL[12] = static_cast<char>(0xff);
  std::string g = unhex(kAnn7000);
  std::string g6699BadSuffix = g;
  g6699BadSuffix.back() = 0;
  std::string g6699Len = g;
  g6699Len[17] = static_cast<char>(g6699Len[17] + 1);
  std::string g6699Tag = g;
  g6699Tag[g6699Tag.size() - 5] ^= 1;
  // L = 12: consistent with the 34-byte datagram, but no room for nonce and tag.
  std::string g6699Short = std::string("\x00\x00\x66\x99", 4) + std::string(2, '\0') + std::string(8, '\0') +
               std::string("\x00\x00\x00\x0c", 4) + std::string(12, '\0') + std::string("\x00\x00\x99\x66", 4);
  // A sealed body that is not JSON.
  localMessage m;
  m.prefix = kPrefix6699;
  m.cmd = 0x13;
  m.payload = "not json at all";
  std::string notJSON = *pack6699Message(udpDiscoveryText, m);
  m.payload = ann;
  std::string otherKey = *pack6699Message("0123456789abcdef", m);

  struct Case {
    std::string name, datagram, want;
  } cases[] = {
      {"short", std::string("{\"gwId\":\"x\"}"), "short discovery packet"},
      {"unknown prefix", std::string(40, 'A'), "unknown discovery prefix"},
      {"json without closing brace", "{" + std::string(30, 'a'), "unknown discovery prefix"},
      {"55aa short", std::string("\x00\x00\x55\xaa", 4) + std::string(18, '\0'), "short 55aa discovery packet"},
      {"55aa suffix", badSuffix, "invalid 55aa suffix"},
      {"55aa length below 8", shortL, "invalid 55aa payload length"},
      {"55aa length beyond", longL, "invalid 55aa payload length"},
      {"55aa length huge", hugeL, "invalid 55aa payload length"},
      {"55aa garbage body", frame55AA(0x13, std::string(32, '\x7f')), "unable to decode 55aa payload"},
      {"55aa wrong ecb key", frame55AA(0x13, *EncryptECB("0123456789abcdef", ann)), "unable to decode 55aa payload"},
      {"6699 short", std::string("\x00\x00\x66\x99", 4) + std::string(26, '\0'), "short 6699 discovery packet"},
      {"6699 suffix", g6699BadSuffix, "invalid 6699 suffix"},
      {"6699 length", g6699Len, "invalid 6699 payload length"},
      {"6699 body too small", g6699Short, "invalid 6699 body"},
      {"6699 not json", notJSON, "decoded 6699 payload is not json"},
  };
  for (const auto& c : cases) {
    auto got = decodeDiscoveryPacket(c.datagram);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // Authentication failures come back as the cipher's own error.
  EXPECT_FALSE(decodeDiscoveryPacket(g6699Tag).ok());
  EXPECT_FALSE(decodeDiscoveryPacket(otherKey).ok());
}

TEST(ParseDiscovery, AcceptanceAndFilling) {
  const UDPAddr src{"192.168.1.77", 49152};
  struct Case {
    std::string name, json;
    bool accepted;
    std::string ip, gwId, id;
  } cases[] = {
      {"ip from broadcast kept", R"({"ip":"192.168.1.50","gwId":"g1","version":"3.3"})", true, "192.168.1.50", "g1", "g1"},
      {"ip from the sender", R"({"gwId":"g2","version":"3.3","productKey":"p"})", true, "192.168.1.77", "g2", "g2"},
      {"gwId from id", R"({"ip":"192.168.1.5","id":"only-id","version":"3.4"})", true, "192.168.1.5", "only-id",
       "only-id"},
      {"request from an app", R"({"from":"app","ip":"192.168.1.9","gwId":"x"})", false, "192.168.1.9", "x", "x"},
      {"no ids", R"({"ip":"192.168.1.5","version":"3.3","productKey":"pk"})", false, "192.168.1.5", "", ""},
      {"case-insensitive members", R"({"IP":"192.168.1.6","GWID":"g3","Version":"3.5"})", true, "192.168.1.6", "g3",
       "g3"},
      {"null members left alone", R"({"ip":null,"gwId":"g4","name":null,"version":"3.3"})", true, "192.168.1.77", "g4",
       "g4"},
      {"wrong type dropped", R"({"ip":"192.168.1.5","gwId":"g5","active":"two"})", false, "", "", ""},
      {"fraction for an integer dropped", R"({"ip":"192.168.1.5","gwId":"g6","ability":1.5})", false, "", "", ""},
      {"array, not object", R"([{"ip":"192.168.1.5","gwId":"g7","x":"padding"}])", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::string d = frame55AA(0x13, std::string(4, '\0') + c.json);
    auto r = parseDiscoveryMessage(d, 6666, src);
    EXPECT_EQ(r.accepted, c.accepted) << c.name;
    if (!c.ip.empty() || !c.gwId.empty()) {
      EXPECT_EQ(r.packet.IP, c.ip) << c.name;
      EXPECT_EQ(r.packet.GwID, c.gwId) << c.name;
      EXPECT_EQ(r.packet.ID, c.id) << c.name;
      EXPECT_EQ(r.packet.Port, 6666) << c.name;
    }
  }
  // Without a known source and without "ip" a broadcast is not a device.
  EXPECT_FALSE(parseDiscoveryMessage(frame55AA(0x13, R"({"gwId":"g8","version":"3.3"})"), 6666, {}).accepted);
}

TEST(ParseDiscovery, RecordFieldsAndJSONForm) {
  std::string d = R"({"ip":"192.168.1.50","gwId":"bf01","active":2,"ability":1,"encrypt":true,)"
                  R"("productKey":"pk1","version":"3.3","token":{"t":1},"extra":[1,2]})";
  auto r = parseDiscoveryMessage(d, 6667, {"192.168.1.50", 6667});
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(json::Encode(ToJSON(r.packet)),
            R"({"ip":"192.168.1.50","gwId":"bf01","id":"bf01","active":2,"ability":1,"encrypt":true,)"
            R"("productKey":"pk1","version":"3.3","token":{"t":1}})");
  EXPECT_EQ(r.packet.Port, 6667);
}

DiscoveryPacket pkt(std::string ip, std::string gw, int port, std::string version = "3.3") {
  DiscoveryPacket p;
  p.IP = std::move(ip);
  p.GwID = gw;
  p.ID = gw;
  p.Port = port;
  p.Version = std::move(version);
  return p;
}

TEST(RepeatFilter, WindowsAndRefresh) {
  SeenTimes seen;
  auto t0 = Clock::now();
  auto a = pkt("192.168.1.5", "g1", 6666);
  auto aOther = pkt("192.168.1.5", "g1", 6667);
  EXPECT_FALSE(isRecentDuplicatePacket(seen, t0, a));
  EXPECT_TRUE(isRecentDuplicatePacket(seen, t0 + 1900ms, a));
  EXPECT_FALSE(isRecentDuplicatePacket(seen, t0 + 1900ms, aOther));  // another port, another key
  // The repeat at 1.9 s refreshed the time, so 3.8 s is still within 2 s of it.
  EXPECT_TRUE(isRecentDuplicatePacket(seen, t0 + 3800ms, a));
  EXPECT_FALSE(isRecentDuplicatePacket(seen, t0 + 5800ms, a));  // a 2 s pause
  // Keys older than 10 s are forgotten when a new packet comes in.
  EXPECT_FALSE(isRecentDuplicatePacket(seen, t0 + 20s, pkt("192.168.1.6", "g2", 6666)));
  EXPECT_EQ(seen.size(), 1u);
  auto versionChanged = pkt("192.168.1.6", "g2", 6666, "3.4");
  EXPECT_FALSE(isRecentDuplicatePacket(seen, t0 + 20s, versionChanged));
}

TEST(MergeAndStore, FirstValueWinsAndGapsFill) {
  std::map<std::string, DiscoveryPacket> devices;
  auto first = pkt("192.168.1.5", "g1", 6666);
  first.Token = "";
  auto second = pkt("192.168.1.99", "g1", 6667, "3.5");
  second.Name = "Lamp";
  second.Product = "pk";
  second.Active = 2;
  second.Encrypt = true;
  second.Token = 7;
  storeDiscoveryPacket(devices, first);
  storeDiscoveryPacket(devices, second);
  auto third = pkt("192.168.1.5", "g1", 7000);
  third.Name = "Other name";
  storeDiscoveryPacket(devices, third);
  ASSERT_EQ(devices.size(), 1u);
  const auto& got = devices.at("g1");
  EXPECT_EQ(got.IP, "192.168.1.5");
  EXPECT_EQ(got.Version, "3.3");
  EXPECT_EQ(got.Port, 6666);
  EXPECT_EQ(got.Name, "Lamp");  // later name fills the gap; a third name does not replace it
  EXPECT_EQ(got.Product, "pk");
  EXPECT_EQ(got.Active, 2);
  EXPECT_TRUE(got.Encrypt);
  EXPECT_EQ(got.Token, json::Json(7));  // an empty-text token is replaced

  auto nullToken = pkt("192.168.1.7", "g2", 6666);  // token null
  auto withToken = pkt("192.168.1.7", "g2", 6666);
  withToken.Token = "abc";
  EXPECT_TRUE(mergeDiscoveryPackets(nullToken, withToken).Token.is_null());

  DiscoveryPacket noIP;
  noIP.ID = "g3";
  storeDiscoveryPacket(devices, noIP);
  EXPECT_EQ(devices.count("g3"), 0u);
  DiscoveryPacket idOnly = pkt("192.168.1.8", "", 6666);
  idOnly.ID = "g4";
  storeDiscoveryPacket(devices, idOnly);
  ASSERT_EQ(devices.count("g4"), 1u);
  EXPECT_EQ(devices.at("g4").GwID, "g4");
}

TEST(Enrich, StringifyField) {
  struct Case {
    json::Json v;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {"  text ", "text"},
      {true, "true"},
      {false, "false"},
      {3.3, "3.3"},
      {1234567, "1.234567e+06"},
      {42, "42"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringifyField(&c.v), c.want) << c.v.dump();
  EXPECT_EQ(stringifyField(nullptr), "");
}

TEST(Enrich, FromCloudThenARP) {
  CloudDevices cloud = {
      {"g1", json::Json{{"name", " Desk lamp "}, {"product_key", ""}, {"productKey", "pkA"}, {"version", 3.3},
                        {"mac", "AA-BB-CC-00-00-01"}}},
      {"g2", json::Json{{"name", nullptr}, {"product_key", "pkB"}}},
  };
  ARPTable arp = {{"aa:bb:cc:00:00:02", "192.168.1.2"}, {"aa:bb:cc:00:00:09", "192.168.1.9"}};

  auto a = enrichDiscoveryPacket(cloud, arp, pkt("192.168.1.1", "g1", 6666, ""));
  EXPECT_EQ(a.Name, "Desk lamp");
  EXPECT_EQ(a.Product, "pkA");
  EXPECT_EQ(a.Version, "3.3");
  EXPECT_EQ(a.MAC, "aa:bb:cc:00:00:01");

  auto b = pkt("192.168.1.2", "g2", 6666);
  b.Name = "Broadcast name";
  b = enrichDiscoveryPacket(cloud, arp, b);
  EXPECT_EQ(b.Name, "Broadcast name");
  EXPECT_EQ(b.Product, "pkB");
  EXPECT_EQ(b.MAC, "aa:bb:cc:00:00:02");  // no cloud MAC: the ARP entry of its address

  auto c = enrichDiscoveryPacket(cloud, arp, pkt("192.168.1.3", "g3", 6666));
  EXPECT_EQ(c.MAC, "");
  EXPECT_EQ(c.Name, "");
}

// ---- replaced socket hooks --------------------------------------------------------------------

using tuyatest::RunDiscovery;
using tuyatest::ScriptedDatagram;
using tuyatest::ScriptedListener;

// Listeners that play a script per port on the test's clock; binds and reads may fail.
class FakePacketConn final : public packetConn {
 public:
  explicit FakePacketConn(TimeSource& time) : time_(time) {}
  std::map<int, std::deque<ScriptedDatagram>> scripts;
  std::map<int, std::string> bindErrors;
  std::set<int> readErrors;
  int opened = 0, closed = 0;
  std::vector<std::string> listens;

  Result<std::unique_ptr<discoveryListener>> ListenUDP(const std::string& network, const UDPAddr& local) override {
    listens.push_back(network + " " + local.String());
    if (auto it = bindErrors.find(local.port); it != bindErrors.end()) return Error::New(it->second);
    ++opened;
    std::deque<ScriptedDatagram> s;
    if (auto it = scripts.find(local.port); it != scripts.end()) s = it->second;
    std::string readError = readErrors.count(local.port) ? "read udp 0.0.0.0:6667: connection refused" : "";
    return std::unique_ptr<discoveryListener>(
        new ScriptedListener(time_, std::move(s), readError, [this] { ++closed; }));
  }

 private:
  TimeSource& time_;
};

struct Sent {
  std::string network, local, remote, datagram;
  Clock::time_point at;
};

class FakeUDPConn final : public udpConn {
 public:
  FakeUDPConn(std::function<void(std::string)> onWrite, UDPAddr local, bool failWrite)
      : onWrite_(std::move(onWrite)), local_(std::move(local)), failWrite_(failWrite) {}
  Error Close() override { return Error(); }
  UDPAddr LocalAddr() const override { return local_; }
  Error Write(std::string_view data, size_t* n) override {
    if (failWrite_) return Error::New("write udp4: sendto: permission denied");
    onWrite_(std::string(data));
    *n = data.size();
    return Error();
  }

 private:
  std::function<void(std::string)> onWrite_;
  UDPAddr local_;
  bool failWrite_;
};

// Swaps both hooks for fakes on a manual clock for the life of the object. The fakes are used
// on the loop only, and read by the test once a run has ended.
class FakeNet {
 public:
  FakeNet() : savedListen_(listenPacketHook()), savedDial_(dialUDPHook()) {
    conn = std::make_shared<FakePacketConn>(time);
    listenPacketHook() = [this] { return conn; };
    dialUDPHook() = [this](const std::string& network, const UDPAddr& local,
                           const UDPAddr& remote) -> Result<std::unique_ptr<udpConn>> {
      if (auto it = dialErrors.find(remote.port); it != dialErrors.end()) return Error::New(it->second);
      auto c = std::make_unique<FakeUDPConn>(
          [this, network, local, remote](std::string d) {
            sent.push_back({network, local.String(), remote.String(), std::move(d), time.Now()});
          },
          local, writeErrors.count(remote.port) > 0);
      return std::unique_ptr<udpConn>(std::move(c));
    };
  }
  ~FakeNet() {
    listenPacketHook() = savedListen_;
    dialUDPHook() = savedDial_;
  }

  ManualTime time;
  std::shared_ptr<FakePacketConn> conn;
  std::map<int, std::string> dialErrors;
  std::set<int> writeErrors;
  std::vector<Sent> sent;

 private:
  ListenPacketFn savedListen_;
  DialUDPFn savedDial_;
};

const std::vector<netinfo::NetworkInterface> kIfaces = {
    {"br-lan", "192.168.1.1", "192.168.1.1/24", "192.168.1.0/24", "192.168.1.255"},
    {"wan0", "10.9.0.2", "10.9.0.2/32", "10.9.0.2/32", ""},  // no broadcast: no requests
};

std::string announce(int port, const std::string& json) {
  std::string ret(4, '\0');
  localMessage m;
  m.cmd = 0x13;
  if (port == 6666) {
    m.payload = ret + json;
    return pack55AAmessage("", m);
  }
  if (port == 6667) {
    m.payload = ret + *EncryptECB(udpDiscoveryKey(), json);
    return pack55AAmessage("", m);
  }
  m.prefix = kPrefix6699;
  m.payload = ret + json;
  return *pack6699Message(udpDiscoveryText, m);
}

TEST(SendRequests, EveryPortOfEveryBroadcastInterface) {
  FakeNet net;
  net.dialErrors[6667] = "dial udp4: no route";
  net.writeErrors.insert(7000);
  auto errs = sendDiscoveryRequests(kIfaces);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].text(), "dial udp4: no route");
  EXPECT_EQ(errs[1].text(), "write udp4: sendto: permission denied");
  auto sent = net.sent;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].network, "udp4");
  EXPECT_EQ(sent[0].local, "192.168.1.1:0");
  EXPECT_EQ(sent[0].remote, "192.168.1.255:6666");
  EXPECT_EQ(sent[0].datagram, *buildDiscoveryRequestPayloadForPort("192.168.1.1", 6666));
}

TEST(DiscoveryRun, MergesPortsEnrichesOrdersAndDeduplicates) {
  FakeNet net;
  const std::string lamp = R"({"ip":"192.168.1.20","gwId":"zz-lamp","version":"3.3"})";
  const std::string lampKey = R"({"ip":"192.168.1.20","gwId":"zz-lamp","version":"3.4","productKey":"pkL"})";
  const std::string plug = R"({"gwId":"aa-plug","version":"3.5","productKey":"pkP"})";
  UDPAddr lampSrc{"192.168.1.20", 6666}, plugSrc{"192.168.1.30", 40000};
  net.conn->scripts[6666] = {{0ms, announce(6666, lamp), lampSrc},
                             {50ms, announce(6666, lamp), lampSrc},  // a repeat
                             {100ms, "garbage that is not a datagram of any form", lampSrc},
                             {120ms, *buildDiscoveryRequestPayloadForPort("192.168.1.1", 6666), lampSrc}};
  net.conn->scripts[6667] = {{300ms, announce(6667, lampKey), lampSrc}};
  net.conn->scripts[7000] = {{150ms, announce(7000, plug), plugSrc}};
  CloudDevices cloud = {{"aa-plug", json::Json{{"name", "Plug"}, {"mac", "AA:BB:CC:00:00:30"}}}};
  ARPTable arp = {{"aa:bb:cc:00:00:20", "192.168.1.20"}};

  DiscoveryRunOptions opts;
  opts.window = 800ms;
  auto got = RunDiscovery(net.time, opts, kIfaces, cloud, arp);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(json::Encode(ToJSON((*got)[0])),
            R"({"ip":"192.168.1.30","gwId":"aa-plug","id":"aa-plug","active":0,"ability":0,"encrypt":false,)"
            R"("productKey":"pkP","version":"3.5","name":"Plug","mac":"aa:bb:cc:00:00:30"})");
  EXPECT_EQ((*got)[0].Port, 7000);
  const auto& l = (*got)[1];
  EXPECT_EQ(l.GwID, "zz-lamp");
  EXPECT_EQ(l.Version, "3.3");  // first heard wins
  EXPECT_EQ(l.Product, "pkL");  // the later port filled the gap
  EXPECT_EQ(l.Port, 6666);
  EXPECT_EQ(l.MAC, "aa:bb:cc:00:00:20");
  EXPECT_EQ(net.conn->opened, 3);
  EXPECT_EQ(net.conn->closed, 3);  // every listener closed when the run ends
  EXPECT_EQ(net.conn->listens.size(), 3u);
  EXPECT_EQ(net.conn->listens[0].substr(0, 4), "udp ");
}

TEST(DiscoveryRun, ErrorSelection) {
  struct Case {
    std::string name;
    bool bindFails, dialFails, readFails, device;
    std::string want;  // empty: success
  } cases[] = {
      {"nothing heard, no errors", false, false, false, false, ""},
      {"listener error first", true, true, false, false, "listen udp 0.0.0.0:6666: bind: address already in use"},
      {"request error when listeners are fine", false, true, false, false, "dial: network is unreachable"},
      {"read error of a listener", false, false, true, false, "read udp 0.0.0.0:6667: connection refused"},
      {"errors dropped once a device is heard", true, true, false, true, ""},
  };
  for (const auto& c : cases) {
    FakeNet net;
    if (c.bindFails) {
      net.conn->bindErrors[6666] = "listen udp 0.0.0.0:6666: bind: address already in use";
      net.conn->bindErrors[7000] = "listen udp 0.0.0.0:7000: bind: address already in use";
    }
    if (c.dialFails) net.dialErrors = {{6666, "dial: network is unreachable"}, {6667, "dial: second"}};
    if (c.readFails) net.conn->readErrors.insert(6667);
    if (c.device)
      net.conn->scripts[6667] = {{10ms, announce(6667, R"({"ip":"192.168.1.5","gwId":"g"})"), {"192.168.1.5", 1}}};
    DiscoveryRunOptions opts;
    opts.window = 600ms;
    auto got = RunDiscovery(net.time, opts, kIfaces);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->size(), c.device ? 1u : 0u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      if (c.name == "listener error first") {
        // Either port's bind error may come first; both have this form.
        EXPECT_NE(got.error().text().find("bind: address already in use"), std::string::npos) << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.want) << c.name;
      }
    }
  }
}

TEST(DiscoveryRun, LastsItsWindowAndRepeatsRequests) {
  FakeNet net;
  DiscoveryRunOptions opts;
  opts.window = 1000ms;
  opts.request_interval = 400ms;
  opts.time = &net.time;
  bool ended = false;
  StartDiscovery(opts, kIfaces, {}, {}, Background(), [&ended](Result<std::vector<DiscoveryPacket>> got) {
    EXPECT_TRUE(got.ok() && got->empty());
    ended = true;
  });
  tuyatest::SettleLoop();
  const auto start = net.time.Now();
  net.time.Advance(999ms);
  tuyatest::SettleLoop();
  EXPECT_FALSE(ended);  // the window is not over yet
  net.time.Advance(1ms);
  EXPECT_TRUE(ended);
  // Bursts at 0, 0.4 and 0.8 s, three ports each, only on the interface with a broadcast.
  auto sent = net.sent;
  ASSERT_EQ(sent.size(), 9u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].remote, "192.168.1.255:" + std::to_string(discoveryPorts[i % 3]));
    EXPECT_EQ(sent[i].datagram, *buildDiscoveryRequestPayloadForPort("192.168.1.1", discoveryPorts[i % 3]));
    EXPECT_EQ(sent[i].at - start, (i / 3) * 400ms);
  }
  EXPECT_EQ(net.time.Pending(), 0u);  // no timer of the run outlives it
}

TEST(DiscoveryRun, DefaultRequestPeriodIsSixSeconds) {
  FakeNet net;
  DiscoveryRunOptions opts;
  opts.window = 6500ms;
  opts.request_interval = Duration::zero();
  auto got = RunDiscovery(net.time, opts, {kIfaces[0]});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(net.sent.size(), 6u);  // at 0 and 6 s
}

// The run's context ends it at once with the context's error; its listeners are closed first.
TEST(DiscoveryRun, EndsWithItsContext) {
  FakeNet net;
  net.conn->scripts[6666] = {{10ms, announce(6666, R"({"ip":"192.168.1.5","gwId":"g"})"), {"192.168.1.5", 1}}};
  DiscoveryRunOptions opts;
  opts.window = 8s;
  opts.time = &net.time;
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<Result<std::vector<DiscoveryPacket>>> result;
  auto got = result.get_future();
  int closedAtEnd = -1;
  StartDiscovery(opts, kIfaces, {}, {}, ctx, [&](Result<std::vector<DiscoveryPacket>> r) {
    closedAtEnd = net.conn->closed;
    result.set_value(std::move(r));
  });
  tuyatest::SettleLoop();
  net.time.Advance(20ms);  // a device was heard; the cancel still wins
  cancel();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().text();
  EXPECT_EQ(closedAtEnd, 3);
  EXPECT_EQ(net.time.Pending(), 0u);
}

// Real sockets on loopback: a datagram sent to a listening port reaches the run, which reads it
// on the loop. The ports are the fixed discovery ports, so the test steps aside when another
// process holds one.
TEST(DiscoveryRun, RealSocketsOnLoopback) {
  auto conn = defaultListenPacket();
  std::vector<std::unique_ptr<discoveryListener>> held;
  for (int port : discoveryPorts) {
    auto l = conn->ListenUDP("udp", UDPAddr{"127.0.0.1", port});
    if (!l) GTEST_SKIP() << l.error().text();
    held.push_back(std::move(*l));
  }
  // A second bind of a held port fails: no address reuse.
  auto again = conn->ListenUDP("udp", UDPAddr{"127.0.0.1", 6667});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().text().find("listen udp 127.0.0.1:6667: bind"), std::string::npos) << again.error().text();

  std::string buf(kDiscoveryBufferSize, '\0');
  std::promise<std::tuple<Error, size_t, UDPAddr>> read;
  auto got = read.get_future();
  loop::Post([&] {
    held[2]->AsyncReadFrom(buf, [&read](Error e, size_t n, UDPAddr src) { read.set_value({e, n, src}); });
  });
  const std::string datagram = announce(7000, R"({"ip":"127.0.0.1","gwId":"loop-dev","version":"3.5"})");
  auto out = defaultDialUDP("udp4", UDPAddr{"127.0.0.1", 0}, UDPAddr{"127.0.0.1", 7000});
  ASSERT_TRUE(out.ok()) << out.error().text();
  size_t n = 0;
  ASSERT_FALSE((*out)->Write(datagram, &n));
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto [err, size, src] = got.get();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(std::string_view(buf).substr(0, size), datagram);
  EXPECT_EQ(src.ip, "127.0.0.1");
  EXPECT_EQ(src.port, (*out)->LocalAddr().port);

  // Closing ends a pending read with an error, on the loop.
  std::promise<Error> closed;
  loop::Post([&] {
    held[0]->AsyncReadFrom(buf, [&closed](Error e, size_t, UDPAddr) { closed.set_value(e); });
    held[0]->Close();
  });
  auto closedErr = closed.get_future();
  ASSERT_EQ(closedErr.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closedErr.get());
  loop::Post([held = std::make_shared<decltype(held)>(std::move(held))] {});  // closed on the loop
}

}  // namespace
}  // namespace kavro::tuya
