// Known answers for the protocol's cryptography. Every expected value was computed outside
// this code base: AES-ECB with `openssl enc -aes-128-ecb -K ... -nosalt`, HMAC with
// `openssl dgst -sha256 -mac HMAC`, MD5 with `openssl dgst -md5`, CRC-32 with Python's
// zlib.crc32, and AES-GCM from the published GCM test vectors (test case 4 of McGrew and
// Viega's GCM paper) and Python's `cryptography` AESGCM.
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/tuya/hex.h"
#include "tuya/crypto.h"

namespace kavro::tuya {
namespace {

const std::string kKey = "0123456789abcdef";

TEST(CryptoTest, ECBKnownAnswers) {
  struct Case {
    std::string plain;
    std::string cipher_hex;
  };
  const Case cases[] = {
      {R"({"dps":{"1":true}})", "c27ee03f8be481e63320de7dc6eb429664215f365b0dad6b2ac8fab15b1d40bd"},
      // Aligned input gains a whole block of padding.
      {"0123456789ABCDEF", "f2d11f0627a8d83b5191f4f9590923d0377222e061a924c591cd9c27ea163ed4"},
      {"", "377222e061a924c591cd9c27ea163ed4"},
  };
  for (const auto& c : cases) {
    auto enc = encryptECB(kKey, c.plain);
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    EXPECT_EQ(X(*enc), c.cipher_hex) << c.plain;
    auto exported = EncryptECB(kKey, c.plain);
    ASSERT_TRUE(exported.ok());
    EXPECT_EQ(*exported, *enc);
    auto dec = DecryptECB(kKey, H(c.cipher_hex));
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(*dec, c.plain);
  }
}

TEST(CryptoTest, PKCS7Padding) {
  EXPECT_EQ(pkcs7Padding(std::string(16, 'a')), std::string(16, 'a') + std::string(16, '\x10'));
  EXPECT_EQ(pkcs7Padding(""), std::string(16, '\x10'));
  EXPECT_EQ(pkcs7Padding("abc"), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(pkcs7Padding(std::string(15, 'a')), std::string(15, 'a') + "\x01");
}

// Builds ciphertext whose decrypted last byte is last: the padding rule only looks there.
std::string cipherEndingWith(size_t blocks, unsigned char last) {
  std::string plain(blocks * 16, 'p');
  plain.back() = static_cast<char>(last);
  return encryptECBNoPadding(kKey, plain).value();
}

TEST(CryptoTest, DecryptECBPaddingRules) {
  // 48 bytes whose last byte is 32: the last 32 bytes go, whatever the other padding bytes hold.
  auto r = DecryptECB(kKey, cipherEndingWith(3, 32));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, std::string(16, 'p'));
  auto whole = DecryptECB(kKey, cipherEndingWith(3, 48));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "");
  for (unsigned char bad : {0, 49, 255}) {
    auto e = DecryptECB(kKey, cipherEndingWith(3, bad));
    ASSERT_FALSE(e.ok()) << int(bad);
    EXPECT_EQ(e.error().text(), "invalid padding");
  }
  for (size_t n : {0, 8, 15, 17, 33}) {
    auto e = DecryptECB(kKey, std::string(n, 'x'));
    ASSERT_FALSE(e.ok()) << n;
    EXPECT_EQ(e.error().text(), "ciphertext is not a multiple of the block size");
  }
}

TEST(CryptoTest, KeySizeSelectsCipherOrFails) {
  EXPECT_TRUE(encryptECB(std::string(24, 'k'), "x").ok());
  EXPECT_TRUE(encryptECB(std::string(32, 'k'), "x").ok());
  for (size_t n : {0, 5, 15, 17, 33}) {
    auto e = encryptECB(std::string(n, 'k'), "x");
    ASSERT_FALSE(e.ok()) << n;
    EXPECT_EQ(e.error().text(), "invalid aes key size " + std::to_string(n));
    EXPECT_FALSE(DecryptECB(std::string(n, 'k'), std::string(16, 'x')).ok());
    EXPECT_FALSE(encryptGCM(std::string(n, 'k'), "x", std::string(12, 'n'), "").ok());
  }
}

TEST(CryptoTest, GCMPublishedVector) {
  const std::string key = H("feffe9928665731c6d6a8f9467308308");
  const std::string nonce = H("cafebabefacedbaddecaf888");
  const std::string aad = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const std::string plain = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const std::string cipher_hex =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
      "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091";
  const std::string tag_hex = "5bc94fbc3221a5db94fae95ae7121a47";

  auto sealed = encryptGCM(key, plain, nonce, aad);
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  EXPECT_EQ(X(sealed->ciphertext), cipher_hex);
  EXPECT_EQ(X(sealed->tag), tag_hex);

  auto opened = decryptGCM(key, H(cipher_hex), nonce, aad, H(tag_hex));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, plain);

  // Any change to the ciphertext, additional data, tag or key fails authentication.
  std::string bad_cipher = H(cipher_hex);
  bad_cipher[0] ^= 1;
  std::string bad_aad = aad;
  bad_aad.back() ^= 1;
  std::string bad_tag = H(tag_hex);
  bad_tag[15] ^= 1;
  std::string bad_key = key;
  bad_key[0] ^= 1;
  for (auto r : {decryptGCM(key, bad_cipher, nonce, aad, H(tag_hex)),
                 decryptGCM(key, H(cipher_hex), nonce, bad_aad, H(tag_hex)),
                 decryptGCM(key, H(cipher_hex), nonce, aad, bad_tag),
                 decryptGCM(bad_key, H(cipher_hex), nonce, aad, H(tag_hex)),
                 decryptGCM(key, H(cipher_hex), nonce, aad, H(tag_hex).substr(0, 8))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "cipher: message authentication failed");
  }
}

TEST(CryptoTest, GCMEmptyPlaintextHasOnlyATag) {
  auto sealed = encryptGCM(kKey, "", std::string(12, '\0'), "aad");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->ciphertext, "");
  EXPECT_EQ(sealed->tag.size(), 16u);
  auto opened = decryptGCM(kKey, "", std::string(12, '\0'), "aad", sealed->tag);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "");
}

TEST(CryptoTest, DigestsAndChecksums) {
  EXPECT_EQ(X(computeSHA256HMAC(kKey, "hello")),
            "713ba20d2e5fdfbc44724244bf2305ed0714f16ecad75df06e9547b5ae43d83a");
  EXPECT_EQ(X(computeSHA256HMAC("", "hello")),
            "4352b26e33fe0d769a8922a6ba29004109f01688e26acc9e6cb347e5a5afc4da");
  EXPECT_EQ(X(MD5(udpDiscoveryText)), "6c1ec8e2bb9bb59ab50b0daf649b410a");
  EXPECT_EQ(udpDiscoveryKey(), MD5("yGAdlopoPVldABfn"));
  EXPECT_EQ(CRC32("123456789"), 0xcbf43926u);
  EXPECT_EQ(CRC32("hello"), 0x3610a686u);
  EXPECT_EQ(CRC32(""), 0u);
}

TEST(CryptoTest, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  auto a = RandomBytes(12), b = RandomBytes(12);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 12u);
  EXPECT_NE(*a, *b);
  // Nothing, and more than the generator hands out in one request.
  EXPECT_EQ(RandomBytes(0).value(), "");
  auto big = RandomBytes((1 << 16) + 100);
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->size(), (1u << 16) + 100);
  EXPECT_NE(big->substr(0, 100), big->substr(1 << 16));
  EXPECT_NE(big->substr((1 << 16) - 100, 100), std::string(100, '\0'));
  EXPECT_NE(big->substr(1 << 16), std::string(100, '\0'));
}

// One generator serves every thread: draws made at once never repeat.
TEST(CryptoTest, RandomFromManyThreadsAtOnce) {
  std::vector<std::string> draws(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&draws, t] {
      for (int i = 0; i < 50; i++) draws[static_cast<size_t>(t * 50 + i)] = RandomBytes(16).value();
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct(draws.begin(), draws.end());
  EXPECT_EQ(distinct.size(), draws.size());
  for (const auto& d : draws) EXPECT_EQ(d.size(), 16u);
}

}  // namespace
}  // namespace kavro::tuya
