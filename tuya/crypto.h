// The cryptography of the Tuya local protocol, shared by sessions and LAN discovery: AES in
// ECB mode with PKCS#7 padding, AES-GCM with the tag kept apart, HMAC-SHA256, MD5 and CRC-32.
// Byte strings are held in std::string. Everything goes through OpenSSL's EVP interface with
// algorithms fetched once for the process (the first call fetches them) and keeps no other
// state, so any number of tasks may call it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::tuya {

// The text every Tuya device uses for LAN discovery: the AES-GCM key of 6699 discovery
// datagrams, used as it is. A protocol constant shared by all devices, not a secret of ours.
inline constexpr std::string_view udpDiscoveryText = "yGAdlopoPVldABfn";
// MD5 of udpDiscoveryText (6c1ec8e2bb9bb59ab50b0daf649b410a): the AES-ECB key of encrypted
// 55AA discovery datagrams.
std::string udpDiscoveryKey();

inline constexpr size_t kAESBlockSize = 16;
inline constexpr size_t kGCMTagSize = 16;

// p bytes of value p appended, p = 16 - (len mod 16): 1 to 16 bytes, a whole block for
// aligned input.
std::string pkcs7Padding(std::string_view data, size_t block_size = kAESBlockSize);

// AES-ECB of the padded plaintext. The key's length (16, 24 or 32) picks AES-128/192/256;
// any other length fails with "invalid aes key size N".
Result<std::string> encryptECB(std::string_view key, std::string_view plaintext);
// The exported twin used by discovery; identical behaviour.
Result<std::string> EncryptECB(std::string_view key, std::string_view plaintext);
// The reverse. Input not made of whole blocks fails with "ciphertext is not a multiple of the
// block size"; the last byte p must lie in 1..plaintext length ("invalid padding") and the p
// bytes are removed. Only that byte is examined, as devices pad inconsistently.
Result<std::string> DecryptECB(std::string_view key, std::string_view ciphertext);
// One AES block (or several) without padding: the session key derivation of version 3.4.
Result<std::string> encryptECBNoPadding(std::string_view key, std::string_view blocks);

struct GCMSealed {
  std::string ciphertext;
  std::string tag;  // 16 bytes
};
// AES-GCM with a nonce of the given length and a 16-byte tag returned apart.
Result<GCMSealed> encryptGCM(std::string_view key, std::string_view plaintext, std::string_view nonce,
                             std::string_view aad);
// Opens ciphertext + tag; a wrong key or altered data fails with "cipher: message authentication
// failed".
Result<std::string> decryptGCM(std::string_view key, std::string_view ciphertext, std::string_view nonce,
                               std::string_view aad, std::string_view tag);

std::string computeSHA256HMAC(std::string_view key, std::string_view data);
std::string SHA256(std::string_view data);
std::string MD5(std::string_view data);

// Standard base64 with padding (RFC 4648, section 4).
std::string Base64Encode(std::string_view data);
// The strict reverse: the standard alphabet only, a length that is a multiple of 4, at most
// two "=" and only at the end, and unused bits zero. Nothing else decodes (no blanks, no
// line breaks), so a text that merely happens to hold base64 characters is told apart from
// raw ciphertext.
Result<std::string> Base64Decode(std::string_view text);
// CRC-32 with the IEEE polynomial, as zlib computes it.
uint32_t CRC32(std::string_view data);
// Compares every byte whatever the first difference, so timing tells nothing about a proof.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// n bytes from the system's cryptographically secure random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace kavro::tuya
