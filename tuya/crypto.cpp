#include "tuya/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace kavro::tuya {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error sslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(step);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error::New(std::move(text));
}

Error keySizeError(size_t n) { return Error::New("invalid aes key size " + std::to_string(n)); }

// Every algorithm used here, fetched once and kept for the process. Left to implicit fetches
// (EVP_aes_128_ecb() handed to EVP_CipherInit_ex, EVP_sha256() to EVP_Digest), the first uses
// on two threads at once fill OpenSSL's method cache together, and OpenSSL 3.0 can lose what
// one of them built. The first call builds the table while any other waits; after that every
// fetch OpenSSL makes on its own (HMAC's digest) finds its method cached.
struct Algorithms {
  EVP_CIPHER* ecb[3] = {};  // AES-128, -192, -256
  EVP_CIPHER* gcm[3] = {};
  EVP_MD* md5 = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
  // One random generator for every thread, under its own lock, seeded from OpenSSL's primary
  // one: RAND_bytes would give each calling thread generators of its own, and a thread that
  // ends while the process exits can leave them behind.
  EVP_RAND_CTX* random = nullptr;
};

const Algorithms& algorithms() {
  static const Algorithms table = [] {
    Algorithms a;
    const char* ecb[] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
    const char* gcm[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
    for (int i = 0; i < 3; i++) {
      a.ecb[i] = EVP_CIPHER_fetch(nullptr, ecb[i], nullptr);
      a.gcm[i] = EVP_CIPHER_fetch(nullptr, gcm[i], nullptr);
    }
    a.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    a.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (EVP_RAND* drbg = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr)) {
      a.random = EVP_RAND_CTX_new(drbg, RAND_get0_primary(nullptr));
      EVP_RAND_free(drbg);
      char cipher[] = "AES-256-CTR";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
      if (a.random && (EVP_RAND_instantiate(a.random, 256, 0, nullptr, 0, params) != 1 ||
                       EVP_RAND_enable_locking(a.random) != 1)) {
        EVP_RAND_CTX_free(a.random);
        a.random = nullptr;
      }
    }
    // A missing algorithm shows as the error of the call that needs it.
    ERR_clear_error();
    return a;
  }();
  return table;
}

int keySizeIndex(size_t key_len) {
  switch (key_len) {
    case 16: return 0;
    case 24: return 1;
    case 32: return 2;
    default: return -1;
  }
}

// Null for a key length AES does not have; a cipher OpenSSL could not fetch fails at its init.
const EVP_CIPHER* ecbCipher(size_t key_len, bool* sizeOK) {
  int i = keySizeIndex(key_len);
  *sizeOK = i >= 0;
  return i < 0 ? nullptr : algorithms().ecb[i];
}

const EVP_CIPHER* gcmCipher(size_t key_len, bool* sizeOK) {
  int i = keySizeIndex(key_len);
  *sizeOK = i >= 0;
  return i < 0 ? nullptr : algorithms().gcm[i];
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Raw ECB over whole blocks; padding is handled by the callers, who each have their own rule.
Result<std::string> ecbBlocks(std::string_view key, std::string_view in, bool encrypt) {
  bool sizeOK = false;
  const EVP_CIPHER* cipher = ecbCipher(key.size(), &sizeOK);
  if (!sizeOK) return keySizeError(key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher) return sslError("aes");
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, u8(key), nullptr, encrypt ? 1 : 0) != 1) {
    return sslError("aes");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + kAESBlockSize, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), u8(out), &n, u8(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), u8(out) + n, &m) != 1) {
    return sslError("aes");
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

std::string udpDiscoveryKey() { return MD5(udpDiscoveryText); }

std::string pkcs7Padding(std::string_view data, size_t block_size) {
  size_t p = block_size - data.size() % block_size;
  std::string out(data);
  out.append(p, static_cast<char>(p));
  return out;
}

Result<std::string> encryptECB(std::string_view key, std::string_view plaintext) {
  return ecbBlocks(key, pkcs7Padding(plaintext), true);
}

Result<std::string> EncryptECB(std::string_view key, std::string_view plaintext) {
  return encryptECB(key, plaintext);
}

Result<std::string> encryptECBNoPadding(std::string_view key, std::string_view blocks) {
  if (blocks.size() % kAESBlockSize != 0) {
    return Error::New("ciphertext is not a multiple of the block size");
  }
  return ecbBlocks(key, blocks, true);
}

Result<std::string> DecryptECB(std::string_view key, std::string_view ciphertext) {
  if (ciphertext.size() < kAESBlockSize || ciphertext.size() % kAESBlockSize != 0) {
    return Error::New("ciphertext is not a multiple of the block size");
  }
  auto plain = ecbBlocks(key, ciphertext, false);
  if (!plain) return plain.error();
  std::string& out = plain.value();
  size_t p = static_cast<unsigned char>(out.back());
  if (p < 1 || p > out.size()) return Error::New("invalid padding");
  out.resize(out.size() - p);
  return plain;
}

Result<GCMSealed> encryptGCM(std::string_view key, std::string_view plaintext, std::string_view nonce,
                             std::string_view aad) {
  bool sizeOK = false;
  const EVP_CIPHER* cipher = gcmCipher(key.size(), &sizeOK);
  if (!sizeOK) return keySizeError(key.size());
  if (nonce.empty()) return Error::New("cipher: incorrect nonce length given to gcm");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher) return sslError("aes-gcm");
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return sslError("aes-gcm");
  }
  int n = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1) {
    return sslError("aes-gcm");
  }
  GCMSealed out;
  out.ciphertext.assign(plaintext.size() + kAESBlockSize, '\0');
  int m = 0;
  n = 0;
  if (EVP_EncryptUpdate(ctx.get(), u8(out.ciphertext), &n, u8(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), u8(out.ciphertext) + n, &m) != 1) {
    return sslError("aes-gcm");
  }
  out.ciphertext.resize(static_cast<size_t>(n + m));
  out.tag.assign(kGCMTagSize, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize), u8(out.tag)) != 1) {
    return sslError("aes-gcm");
  }
  return out;
}

Result<std::string> decryptGCM(std::string_view key, std::string_view ciphertext, std::string_view nonce,
                               std::string_view aad, std::string_view tag) {
  bool sizeOK = false;
  const EVP_CIPHER* cipher = gcmCipher(key.size(), &sizeOK);
  if (!sizeOK) return keySizeError(key.size());
  if (nonce.empty()) return Error::New("cipher: incorrect nonce length given to gcm");
  if (tag.size() != kGCMTagSize) return Error::New("cipher: message authentication failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher) return sslError("aes-gcm");
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return sslError("aes-gcm");
  }
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1) {
    return sslError("aes-gcm");
  }
  std::string out(ciphertext.size() + kAESBlockSize, '\0');
  n = 0;
  if (EVP_DecryptUpdate(ctx.get(), u8(out), &n, u8(ciphertext), static_cast<int>(ciphertext.size())) != 1) {
    return sslError("aes-gcm");
  }
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), u8(tag_copy)) != 1) {
    return sslError("aes-gcm");
  }
  int m = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), u8(out) + n, &m) != 1) {
    ERR_clear_error();
    return Error::New("cipher: message authentication failed");
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string computeSHA256HMAC(std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  size_t n = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char empty = 0;
  const unsigned char* k = key.empty() ? &empty : u8(key);
  const Algorithms& a = algorithms();
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(a.hmac && a.sha256 ? EVP_MAC_CTX_new(a.hmac) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), u8(data), data.size()) != 1 || EVP_MAC_final(ctx.get(), u8(out), &n, out.size()) != 1) {
    ERR_clear_error();
    n = 0;
  }
  out.resize(n);
  return out;
}

std::string MD5(std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), u8(out), &n, algorithms().md5, nullptr) != 1) {
    ERR_clear_error();
    n = 0;
  }
  out.resize(n);
  return out;
}

std::string SHA256(std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), u8(out), &n, algorithms().sha256, nullptr) != 1) {
    ERR_clear_error();
    n = 0;
  }
  out.resize(n);
  return out;
}

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64Alphabet[(v >> shift) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  static const Error bad = Error::New("illegal base64 data");
  if (text.size() % 4 != 0) return bad;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t used = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; j++) {
      int d = 0;
      if (j < used) {
        d = base64Value(text[i + j]);
        if (d < 0) return bad;
      } else if (text[i + j] != '=') {
        return bad;
      }
      v = (v << 6) | uint32_t(d);
    }
    out.push_back(char((v >> 16) & 0xff));
    if (used >= 3) out.push_back(char((v >> 8) & 0xff));
    if (used == 4) out.push_back(char(v & 0xff));
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    if (used == 2 && (v & 0xffff) != 0) return bad;
    if (used == 3 && (v & 0xff) != 0) return bad;
  }
  return out;
}

uint32_t CRC32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed large inputs in pieces.
  while (!data.empty()) {
    size_t chunk = data.size() > (1u << 30) ? (1u << 30) : data.size();
    crc = crc32(crc, u8(data), static_cast<uInt>(chunk));
    data.remove_prefix(chunk);
  }
  return static_cast<uint32_t>(crc);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  EVP_RAND_CTX* random = algorithms().random;
  if (n > 0 && !random) return sslError("read random source");
  // The generator hands out at most 64 KiB per request.
  constexpr size_t kMaxRequest = 1 << 16;
  for (size_t off = 0; off < n; off += kMaxRequest) {
    size_t len = std::min(kMaxRequest, n - off);
    if (EVP_RAND_generate(random, u8(out) + off, len, 0, 0, nullptr, 0) != 1) return sslError("read random source");
  }
  return out;
}

}  // namespace kavro::tuya
