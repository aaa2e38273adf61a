// Frames byte for byte. The expected frames were built outside this code base with Python's
// struct, zlib.crc32, hmac and the `cryptography` AESGCM, following the frame layouts.
#include <gtest/gtest.h>

#include <random>

#include "core/text.h"
#include "tests/tuya/hex.h"
#include "tests/tuya/memory_conn.h"
#include "tuya/crypto.h"
#include "tuya/frame.h"

namespace kavro::tuya {
namespace {

const std::string kKey = "0123456789abcdef";
const std::string kRetcode0(4, '\0');

localMessage msg(uint32_t seq, uint32_t cmd, std::string payload, uint32_t prefix = kPrefix55AA) {
  localMessage m;
  m.prefix = prefix;
  m.seq = seq;
  m.cmd = cmd;
  m.payload = std::move(payload);
  return m;
}

// A frame as a device sends it: the packers write the payload as given, so a device frame is a
// packed frame whose payload starts with the return code.
std::string deviceFrame55AA(std::string_view key, uint32_t seq, uint32_t cmd, std::string data) {
  return pack55AAmessage(key, msg(seq, cmd, kRetcode0 + data));
}

TEST(FrameTest, Pack55AAKnownAnswers) {
  EXPECT_EQ(X(pack55AAmessage("", msg(1, 10, "hello"))),
            "000055aa000000010000000a0000000d68656c6c6f06ed37d70000aa55");
  EXPECT_EQ(X(pack55AAmessage(kKey, msg(2, 13, "hello"))),
            "000055aa000000020000000d0000002968656c6c6f1c8d32ef9c0c2afba03fff9f3c7bc4c089bdeee1a8a0791d4153459d94df7f"
            "890000aa55");
  // Five bytes of payload: L = 41 and 57 bytes with HMAC, L = 13 and 29 bytes with CRC-32.
  std::string hmac = pack55AAmessage(kKey, msg(1, 1, "12345"));
  EXPECT_EQ(hmac.size(), 57u);
  EXPECT_EQ(getUint32(hmac, 12), 41u);
  std::string crc = pack55AAmessage("", msg(1, 1, "12345"));
  EXPECT_EQ(crc.size(), 29u);
  EXPECT_EQ(getUint32(crc, 12), 13u);
  // packLocalMessage picks the family from the prefix.
  auto via = packLocalMessage("", msg(1, 10, "hello"));
  ASSERT_TRUE(via.ok());
  EXPECT_EQ(*via, pack55AAmessage("", msg(1, 10, "hello")));
}

TEST(FrameTest, Pack6699KnownAnswer) {
  auto f = pack6699MessageWithNonce(kKey, msg(3, 16, R"({"dps":{"1":true}})", kPrefix6699), H("000102030405060708090a0b"));
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(X(*f),
            "00006699000000000003000000100000002e000102030405060708090a0b861da06d6d56014dca172520b4e9c5487daaef09eab9"
            "69c28b8f3af278630721920000009966");
  EXPECT_EQ(f->size(), getUint32(*f, 14) + 22u);
}

TEST(FrameTest, Pack6699DrawsFreshNoncesAndNeedsAKey) {
  auto a = packLocalMessage(kKey, msg(1, 16, "{}", kPrefix6699));
  auto b = packLocalMessage(kKey, msg(1, 16, "{}", kPrefix6699));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->substr(18, 12), b->substr(18, 12));
  auto none = packLocalMessage("", msg(1, 16, "{}", kPrefix6699));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "6699 messages require key");
  EXPECT_FALSE(pack6699Message("", msg(1, 16, "{}")).ok());
}

TEST(FrameTest, Unpack55AASplitsReturnCodeAndPayload) {
  auto m = unpack55AAMessage(deviceFrame55AA("", 7, 8, "abc"), "", "3.3");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->prefix, kPrefix55AA);
  EXPECT_EQ(m->seq, 7u);
  EXPECT_EQ(m->cmd, 8u);
  ASSERT_TRUE(m->retcode.has_value());
  EXPECT_EQ(*m->retcode, 0u);
  EXPECT_EQ(m->payload, "abc");
  EXPECT_EQ(m->raw, deviceFrame55AA("", 7, 8, "abc"));

  auto h = unpack55AAMessage(pack55AAmessage(kKey, msg(2, 16, std::string("\0\0\0\x05", 4) + "xyz")), kKey, "3.5");
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(*h->retcode, 5u);
  EXPECT_EQ(h->payload, "xyz");

  // 28 bytes: a return code and an empty payload.
  auto empty = unpack55AAMessage(deviceFrame55AA("", 1, 1, ""), "", "3.1");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->raw.size(), 28u);
  EXPECT_EQ(empty->payload, "");
}

TEST(FrameTest, Unpack55AAChecksInOrder) {
  std::string good = deviceFrame55AA("", 1, 10, "payload-data");  // 40 bytes
  std::string bad_suffix = good;
  bad_suffix.back() = 0x56;
  std::string bad_len = good;
  bad_len[15] += 1;
  std::string bad_crc = good;
  bad_crc[good.size() - 5] ^= 1;
  std::string hmac_good = pack55AAmessage(kKey, msg(1, 10, kRetcode0 + "payload"));
  std::string bad_hmac = hmac_good;
  bad_hmac[22] ^= 1;
  // Well-formed CRC-32 frames of 24 to 27 bytes: right suffix, length and CRC, no return code.
  auto crcFrame = [](size_t content) { return pack55AAmessage("", msg(1, 1, std::string(content, 'c'))); };
  // A bad suffix is reported before a bad length, and a bad length before the trailer.
  std::string short_and_bad = std::string(23, '\0');

  struct Case {
    const char* name;
    std::string frame;
    std::string key;
    std::string version;
    std::string want;
  } cases[] = {
      {"under 24 bytes", short_and_bad, "", "3.3", "short response"},
      {"suffix", bad_suffix, "", "3.3", "invalid response suffix"},
      {"suffix before length", [&] { auto f = bad_len; f.back() = 0; return f; }(), "", "3.3",
       "invalid response suffix"},
      {"length", bad_len, "", "3.3", "invalid response payload"},
      {"trailing byte", good + "x", "", "3.3", "invalid response suffix"},
      {"crc", bad_crc, "", "3.3", "tuya response crc mismatch"},
      {"hmac", bad_hmac, kKey, "3.4", "tuya response hmac mismatch"},
      {"hmac wrong key", hmac_good, "fedcba9876543210", "3.5", "tuya response hmac mismatch"},
      {"crc frame read as 3.4", good, kKey, "3.4", "tuya response hmac mismatch"},
      {"36-byte crc frame read as 3.5", crcFrame(12), kKey, "3.5", "tuya response hmac mismatch"},
      {"24 bytes", crcFrame(0), "", "3.3", "response content too short"},
      {"27 bytes", crcFrame(3), "", "3.2", "response content too short"},
      {"hmac frame without content", pack55AAmessage(kKey, msg(1, 1, "")), kKey, "3.4",
       "response content too short"},
      {"hmac frame of 24 bytes", crcFrame(0), kKey, "3.4", "short hmac response"},
      {"hmac frame of 35 bytes", crcFrame(11), kKey, "3.5", "short hmac response"},
  };
  for (const auto& c : cases) {
    auto r = unpack55AAMessage(c.frame, c.key, c.version);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // The CRC-32 form is checked for every version but 3.4 and 3.5, whatever the key.
  for (const char* v : {"3.1", "3.2", "3.3", "", "3.45"}) {
    EXPECT_TRUE(unpack55AAMessage(good, kKey, v).ok()) << v;
  }
  EXPECT_TRUE(unpack55AAMessage(crcFrame(12), "", "3.3").ok());
}

TEST(FrameTest, Unpack6699) {
  auto frame = [](std::string plain, std::string key = kKey) {
    return pack6699MessageWithNonce(key, msg(9, 8, std::move(plain), kPrefix6699), std::string(12, '\x07')).value();
  };
  // Exactly 50 bytes: empty plaintext, no return code.
  auto empty = unpack6699Message(frame(""), kKey);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->raw.size(), 50u);
  EXPECT_EQ(empty->payload, "");
  EXPECT_FALSE(empty->retcode.has_value());
  EXPECT_EQ(empty->iv, std::string(12, '\x07'));
  EXPECT_EQ(empty->tag.size(), 16u);

  struct Case {
    std::string plain;
    std::optional<uint32_t> retcode;
    std::string payload;
  } cases[] = {
      {R"({"dps":{}})", std::nullopt, R"({"dps":{}})"},
      {"3.5" + std::string(12, '\0') + "{}", std::nullopt, "3.5" + std::string(12, '\0') + "{}"},
      {std::string("\0\0\0\0", 4) + "{}", 0u, "{}"},
      {std::string("\0\0\0\x01", 4) + "abc", 1u, "abc"},
      {"abcd", 0x61626364u, ""},
      {"ab}", std::nullopt, "ab}"},
      {"3", std::nullopt, "3"},
  };
  for (const auto& c : cases) {
    auto m = unpack6699Message(frame(c.plain), kKey);
    ASSERT_TRUE(m.ok()) << c.plain;
    EXPECT_EQ(m->retcode, c.retcode) << c.plain;
    EXPECT_EQ(m->payload, c.payload) << c.plain;
    EXPECT_EQ(m->prefix, kPrefix6699);
  }

  std::string good = frame("{}");
  std::string bad_suffix = good;
  bad_suffix.back() = 0;
  std::string bad_len = good;
  bad_len[17] += 1;
  std::string bad_tag = good;
  bad_tag[good.size() - 5] ^= 1;
  std::string bad_header = good;
  bad_header[9] ^= 1;  // the sequence number is authenticated
  struct ErrCase {
    std::string frame;
    std::string want;
  } errs[] = {
      {good.substr(0, 49), "short 6699 response"},
      {bad_suffix, "invalid 6699 suffix"},
      {bad_len, "invalid 6699 payload length"},
      {bad_tag, "cipher: message authentication failed"},
      {bad_header, "cipher: message authentication failed"},
  };
  for (const auto& e : errs) {
    auto r = unpack6699Message(e.frame, kKey);
    ASSERT_FALSE(r.ok()) << e.want;
    EXPECT_EQ(r.error().text(), e.want);
  }
  auto wrong_key = unpack6699Message(good, "fedcba9876543210");
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().text(), "cipher: message authentication failed");
}

TEST(FrameTest, ReadLocalMessageFromStream) {
  // Two frames back to back, read one at a time in small pieces.
  std::string six = pack6699MessageWithNonce(kKey, msg(21, 16, kRetcode0 + "{\"a\":1}", kPrefix6699),
                                             std::string(12, '\x01'))
                        .value();
  auto conn = std::make_shared<MemoryConn>(deviceFrame55AA(kKey, 20, 10, "first") + six);
  auto a = readFrame(conn, kKey, "3.4");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->seq, 20u);
  EXPECT_EQ(a->cmd, 10u);
  EXPECT_EQ(a->payload, "first");
  auto b = readFrame(conn, kKey, "3.5");
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(b->seq, 21u);
  EXPECT_EQ(b->cmd, 16u);
  EXPECT_EQ(b->payload, "{\"a\":1}");
  EXPECT_EQ(b->raw, six);
  auto c = readFrame(conn, kKey, "3.5");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "read memory: end of stream");
}

TEST(FrameTest, ReadLocalMessageErrors) {
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
    size_t max_consumed;
  } cases[] = {
      {"unknown prefix", H("12345678") + std::string(40, '\0'), "unknown tuya packet prefix: 12345678", 4},
      {"near miss", H("000055ab") + std::string(40, '\0'), "unknown tuya packet prefix: 000055ab", 4},
      {"json", "{\"dps\":{}}", "unknown tuya packet prefix: 7b226470", 4},
      {"55aa over limit", H("000055aa0000000100000001") + H("00010001"), "tuya frame length 65537 exceeds limit 65536",
       16},
      {"55aa 4 GiB", H("000055aa0000000100000001ffffffff"), "tuya frame length 4294967295 exceeds limit 65536", 16},
      {"6699 over limit", H("0000669900000000000100000001") + H("00010001"),
       "tuya frame length 65537 exceeds limit 65536", 18},
      {"truncated header", H("000055aa000000"), "read memory: unexpected end of stream", 7},
      {"truncated body", deviceFrame55AA("", 1, 1, "abcdef").substr(0, 25), "read memory: unexpected end of stream",
       25},
      {"empty", "", "read memory: end of stream", 0},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<MemoryConn>(c.stream);
    auto r = readFrame(conn, kKey, "3.3");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_LE(conn->consumed(), c.max_consumed) << c.name;
  }
  // A frame's checks apply when it comes off the stream too.
  std::string bad = deviceFrame55AA("", 1, 1, "abc");
  bad[bad.size() - 5] ^= 1;
  auto conn = std::make_shared<MemoryConn>(bad);
  auto r = readFrame(conn, "", "3.3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "tuya response crc mismatch");
}

TEST(FrameTest, GarbageNeverCrashes) {
  std::mt19937 rng(12345);
  std::vector<std::string> seeds = {
      deviceFrame55AA("", 1, 10, "{\"dps\":{\"1\":true}}"),
      deviceFrame55AA(kKey, 2, 16, "ciphertext-ish"),
      pack6699MessageWithNonce(kKey, msg(3, 16, kRetcode0 + "{}", kPrefix6699), std::string(12, '\0')).value(),
  };
  int ok = 0;
  for (int i = 0; i < 20000; i++) {
    std::string s = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 4) {
        case 0: s[rng() % s.size()] = static_cast<char>(rng()); break;
        case 1: s.resize(rng() % (s.size() + 1)); break;
        case 2: s.insert(rng() % (s.size() + 1), 1, static_cast<char>(rng())); break;
        case 3: if (s.size() > 16) s[12 + rng() % 4] = static_cast<char>(rng()); break;
      }
      if (s.empty()) s.push_back('x');
    }
    for (const char* v : {"3.3", "3.4", "3.5"}) {
      auto conn = std::make_shared<MemoryConn>(s);
      auto r = readFrame(conn, kKey, v);
      if (r.ok()) {
        ok++;
        EXPECT_LE(r->raw.size(), s.size());
        EXPECT_EQ(r->raw, s.substr(0, r->raw.size()));
      }
      (void)unpack55AAMessage(s, kKey, v);
    }
    (void)unpack6699Message(s, kKey);
  }
  // Edits that leave the frame intact (such as a byte replaced by itself) still pass.
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace kavro::tuya
