// Frames of the Tuya local protocol. Two families, named after their first bytes:
//   55AA (versions 3.1 to 3.4, discovery on 6666/6667): prefix, seq, cmd, length, [retcode],
//        data, CRC-32 or HMAC-SHA256 trailer, suffix 0000AA55;
//   6699 (version 3.5, discovery on 7000): prefix, reserved, seq, cmd, length, GCM nonce,
//        ciphertext, GCM tag, suffix 00009966, with header bytes 4..17 as additional data.
// Integers are big-endian. Frames from devices carry a return code, frames we build do not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kavro::tuya {

inline constexpr uint32_t kPrefix55AA = 0x000055AA;
inline constexpr uint32_t kPrefix6699 = 0x00006699;
inline constexpr uint32_t kSuffix55AA = 0x0000AA55;
inline constexpr uint32_t kSuffix6699 = 0x00009966;

// Commands the agent uses.
inline constexpr uint32_t kCmdSessKeyNegStart = 3;
inline constexpr uint32_t kCmdSessKeyNegResp = 4;
inline constexpr uint32_t kCmdSessKeyNegFinish = 5;
inline constexpr uint32_t kCmdControl = 7;
inline constexpr uint32_t kCmdDPQuery = 10;
inline constexpr uint32_t kCmdControlNew = 13;
inline constexpr uint32_t kCmdDPQueryNew = 16;
inline constexpr uint32_t kCmdUDPNew = 37;

// Commands whose payload travels without the 15-byte version header.
bool noVersionHeaderCommand(uint32_t cmd);

inline constexpr size_t kVersionHeaderSize = 15;
inline constexpr size_t kGCMNonceSize = 12;
// Real devices send a few kilobytes at most; a larger announced length is garbage or hostile
// and is refused before anything is allocated for it.
inline constexpr uint32_t kMaxFrameLength = 64 * 1024;

struct localMessage {
  uint32_t prefix = kPrefix55AA;
  uint32_t seq = 0;
  uint32_t cmd = 0;
  std::optional<uint32_t> retcode;
  // 55AA: the data as sent (still encrypted); 6699: the decrypted plaintext less any retcode.
  std::string payload;
  std::string raw;
  std::string iv;   // 6699 only
  std::string tag;  // 6699 only
};

// The byte stream of a session's connection. Completions come on the loop (streams held in
// memory may complete at once); one read and one write at a time.
class localConn {
 public:
  virtual ~localConn() = default;
  // Reads exactly n bytes: fn gets them, or an error (end of stream, a broken connection).
  virtual void Read(size_t n, std::function<void(Error, std::string)> fn) = 0;
  // Writes all of data.
  virtual void Write(std::string data, std::function<void(Error)> fn) = 0;
  // Closes the stream: pending operations end with an error, later ones fail.
  virtual void Close() = 0;
};

// 6699 when message.prefix is 0x6699, otherwise 55AA. The payload is written as given.
Result<std::string> packLocalMessage(std::string_view key, const localMessage& message);
// HMAC form with a non-empty key, CRC-32 form with an empty one.
std::string pack55AAmessage(std::string_view key, const localMessage& message);
// Fails with "6699 messages require key" without a key; the nonce is drawn at random.
Result<std::string> pack6699Message(std::string_view key, const localMessage& message);
// The same with a given nonce (12 bytes), for callers that need a fixed one.
Result<std::string> pack6699MessageWithNonce(std::string_view key, const localMessage& message,
                                             std::string_view nonce);

// Reads exactly one frame of either family and hands it to done checked. version ("3.1".."3.5")
// picks the 55AA trailer check: HMAC for "3.4" and "3.5", CRC-32 otherwise. The stream is
// kept until the frame is read or has failed.
using MessageDone = std::function<void(Result<localMessage>)>;
void readLocalMessage(std::shared_ptr<localConn> conn, std::string key, std::string version, MessageDone done);

Result<localMessage> unpack55AAMessage(std::string_view frame, std::string_view key, std::string_view version);
Result<localMessage> unpack6699Message(std::string_view frame, std::string_view key);

// Big-endian helpers shared by the frame and discovery code.
void putUint32(std::string& out, uint32_t v);
uint32_t getUint32(std::string_view b, size_t off);

}  // namespace kavro::tuya
