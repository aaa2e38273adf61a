// One short client session with a Tuya device on the LAN: connect to port 6668, negotiate a
// session key when the protocol version needs one (3.4, 3.5), send one command, read the
// reply, decode it to a JSON object and close. The exchange is a chain of operations on the
// loop with one timer; nothing waits for the device. Every call builds its own session;
// nothing is shared but the read-only command table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "tuya/frame.h"
#include "tuya/tcp_conn.h"

namespace kavro::tuya {

// The agent's nonce in every key negotiation; a protocol value, not a secret.
inline constexpr std::string_view sessionLocalNonce = "0123456789abcdef";
inline constexpr int kLocalPort = 6668;
inline constexpr Duration kSessionTimeout = std::chrono::seconds(5);

// Connects to "host:port" and hands the stream to done on the loop; ending ctx abandons the
// connect.
using DialFunc = std::function<void(const Ctx& ctx, const std::string& address, DialDone done)>;
// The outcome of a session, on the loop.
using SessionDone = std::function<void(Result<json::Json>)>;

// System access of a session, replaceable by tests. The defaults dial TCP, resolve addresses
// through the device inventory (cache, then ARP table) and read the system clock.
struct SessionHooks {
  // MAC -> IPv4 address text, empty when unknown; done runs once (inside the call or on the
  // loop).
  std::function<void(const Ctx& ctx, const std::string& mac, std::function<void(std::string ip)> done)>
      resolveDeviceIP;
  DialFunc dial;
  int port = kLocalPort;
  // Bounds the dial, and separately the whole exchange from the moment of connecting.
  Duration timeout = kSessionTimeout;
  // Unix time in seconds for the "t" member of payloads.
  std::function<int64_t()> unixNow;
  // The clock of the session's timer (the system's when null).
  TimeSource* time = nullptr;
};

// A copy of the process-wide hooks (set once at start-up; the defaults otherwise).
SessionHooks DefaultSessionHooks();
void SetDefaultSessionHooks(SessionHooks hooks);

// Both look the device's address up, reading the device inventory's files on the calling
// thread (not the loop) and the neighbour table through the loop, then run the exchange on the
// loop, where done runs once. Ending ctx ends
// the session at once (its error wraps the context's).
//
// The data points of a device: {"mac", "ip", "device_id", "dps"}. "dps" is the reply's "dps"
// object, or the whole decoded reply when it has none. An empty version means "3.3".
void QueryStatus(const Ctx& ctx, const std::string& mac, const std::string& deviceID, const std::string& localKey,
                 const std::string& version, SessionDone done, const SessionHooks& hooks = DefaultSessionHooks());
// Sets data points: {"mac", "ip", "device_id", "results"}, "results" being the requested dps.
// The device's reply is read and decoded (a bad one fails the call) but not returned.
void SetDPS(const Ctx& ctx, const std::string& mac, const std::string& deviceID, const std::string& localKey,
            const std::string& version, const json::Json& dps, SessionDone done,
            const SessionHooks& hooks = DefaultSessionHooks());

// "3.5", "3.4", "3.3" or "3.2" when the text begins with it, else "3.1".
std::string normalizeTuyaVersion(std::string_view version);

// The 16-byte session key: x = localNonce XOR remoteNonce; 3.4 encrypts x as one ECB block
// under the device key, 3.5 takes the first 16 bytes of its GCM ciphertext with the first 12
// bytes of the local nonce as nonce.
Result<std::string> deriveSessionKey(std::string_view key, std::string_view localNonce, std::string_view remoteNonce,
                                     std::string_view version);

// The signed form of version 3.1: "3.1", then the signature (16 hexadecimal digits, digits
// 8 to 24 of the MD5 of "data=" + body + "||lpv=3.1||" + key), then the body, which is the
// base64 text of the AES-ECB ciphertext of the JSON under the local key. Controls go out in
// it; devices answer in it.
inline constexpr size_t kV31HeaderSize = 19;
std::string signV31(std::string_view key, std::string_view body);
Result<std::string> sealV31(std::string_view key, std::string_view payload);
// The JSON text of a signed payload. A body that is not base64 is taken as raw ciphertext, as
// some older firmware sends it.
Result<std::string> openV31(std::string_view key, std::string_view payload);

// The record of one session: the device, the keys and the sequence number in force, and every
// frame and decoding step. It does no I/O; runExchange drives it over a stream.
class localClient {
 public:
  std::pair<uint32_t, std::string> buildStatusPayload() const;
  std::pair<uint32_t, std::string> buildControlPayload(const json::Json& dps) const;
  // Connects, negotiates when needed, sends, reads past empty acknowledgements and decodes,
  // on the loop; the connection is closed on every way out, the record reset, and done runs
  // once. A time-out reads like "read tcp 10.0.0.5:6668: i/o timeout" and wraps
  // ErrDeadlineExceeded.
  static void request(const Ctx& ctx, localClient client, uint32_t cmd, std::string payload, SessionDone done);
  // Forgets the negotiated key and restarts the sequence.
  void close();
  // The first negotiation frame (the local nonce).
  Result<std::string> negotiationStart();
  // Checks the device's negotiation reply and returns the last negotiation frame; the session
  // key is in force from then on.
  Result<std::string> negotiationFinish(const localMessage& reply);
  Result<std::string> encodePacket(uint32_t cmd, std::string_view payload);
  Result<json::Json> decodePayload(std::string_view payload) const;

  const std::string& mac() const { return mac_; }
  const std::string& ip() const { return ip_; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& version() const { return version_; }
  uint32_t seq() const { return seq_; }
  const std::string& localKey() const { return localKey_; }
  const SessionHooks& hooks() const { return hooks_; }
  bool sessionVersion() const { return version_ == "3.4" || version_ == "3.5"; }
  // "host:port" of the device, IPv6 in brackets.
  std::string address() const;

 private:
  friend Result<localClient> newLocalClient(const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&, const SessionHooks&);

  std::string mac_;
  std::string ip_;
  std::string deviceID_;
  std::string version_;
  std::string versionBytes_;
  std::string versionHdr_;
  std::string realKey_;
  std::string localKey_;
  uint32_t seq_ = 1;
  std::string localNonce_;
  std::string remoteNonce_;
  SessionHooks hooks_;
};

// Sets up the record of the device at ip, the address resolveDeviceIP found for mac (an empty
// one fails with "device MAC not found in cache/ARP"); no connection is opened yet.
Result<localClient> newLocalClient(const std::string& mac, const std::string& ip, const std::string& deviceID,
                                   const std::string& localKey, const std::string& version,
                                   const SessionHooks& hooks = DefaultSessionHooks());

}  // namespace kavro::tuya
