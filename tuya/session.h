// One short client session with a Tuya device on the LAN: connect to port 6668, negotiate a
// session key when the protocol version needs one (3.4, 3.5), send one command, read the
// reply, decode it to a JSON object and close. Every call builds its own session; nothing is
// shared but the read-only command table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "tuya/frame.h"

namespace kavro::tuya {

// The agent's nonce in every key negotiation; a protocol value, not a secret.
inline constexpr std::string_view sessionLocalNonce = "0123456789abcdef";
inline constexpr int kLocalPort = 6668;
inline constexpr Duration kSessionTimeout = std::chrono::seconds(5);

using DialFunc = std::function<Result<std::unique_ptr<localConn>>(const std::string& address, Duration timeout)>;

// System access of a session, replaceable by tests. The defaults dial TCP, resolve addresses
// through the device inventory (cache, then ARP table) and read the system clock.
struct SessionHooks {
  // MAC -> IPv4 address text, empty when unknown.
  std::function<std::string(const std::string& mac)> resolveDeviceIP;
  DialFunc dial;
  int port = kLocalPort;
  // Bounds the dial, and separately the whole exchange from the moment of connecting.
  Duration timeout = kSessionTimeout;
  // Unix time in seconds for the "t" member of payloads.
  std::function<int64_t()> unixNow;
};

// A copy of the process-wide hooks (set once at start-up; the defaults otherwise).
SessionHooks DefaultSessionHooks();
void SetDefaultSessionHooks(SessionHooks hooks);

// The data points of a device: {"mac", "ip", "device_id", "dps"}. "dps" is the reply's "dps"
// object, or the whole decoded reply when it has none. An empty version means "3.3".
Result<json::Json> QueryStatus(const std::string& mac, const std::string& deviceID, const std::string& localKey,
                               const std::string& version, const SessionHooks& hooks = DefaultSessionHooks());
// Sets data points: {"mac", "ip", "device_id", "results"}, "results" being the requested dps.
// The device's reply is read and decoded (a bad one fails the call) but not returned.
Result<json::Json> SetDPS(const std::string& mac, const std::string& deviceID, const std::string& localKey,
                          const std::string& version, const json::Json& dps,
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

class localClient {
 public:
  localClient() = default;
  localClient(localClient&&) = default;
  localClient& operator=(localClient&&) = default;
  ~localClient() { close(); }

  std::pair<uint32_t, std::string> buildStatusPayload() const;
  std::pair<uint32_t, std::string> buildControlPayload(const json::Json& dps) const;
  // connect, negotiate when needed, send, decode; the connection is closed on every way out.
  Result<json::Json> request(uint32_t cmd, const std::string& payload);
  Error connect();
  void close();
  Error negotiateSessionKey();
  // Writes one frame and reads frames until one carries a payload.
  Result<localMessage> send(uint32_t cmd, std::string_view payload);
  Error sendOnly(uint32_t cmd, std::string_view payload);
  Result<std::string> encodePacket(uint32_t cmd, std::string_view payload);
  Result<json::Json> decodePayload(std::string_view payload) const;

  const std::string& mac() const { return mac_; }
  const std::string& ip() const { return ip_; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& version() const { return version_; }
  uint32_t seq() const { return seq_; }
  bool connected() const { return conn_ != nullptr; }
  const std::string& localKey() const { return localKey_; }

 private:
  friend Result<localClient> newLocalClient(const std::string&, const std::string&, const std::string&,
                                            const std::string&, const SessionHooks&);
  bool sessionVersion() const { return version_ == "3.4" || version_ == "3.5"; }

  std::string mac_;
  std::string ip_;
  std::string deviceID_;
  std::string version_;
  std::string versionBytes_;
  std::string versionHdr_;
  std::string realKey_;
  std::string localKey_;
  uint32_t seq_ = 1;
  std::unique_ptr<localConn> conn_;
  std::string localNonce_;
  std::string remoteNonce_;
  SessionHooks hooks_;
};

// Resolves the device's address (failing with "device MAC not found in cache/ARP") and sets
// up the record; no connection is opened yet.
Result<localClient> newLocalClient(const std::string& mac, const std::string& deviceID, const std::string& localKey,
                                   const std::string& version, const SessionHooks& hooks = DefaultSessionHooks());

}  // namespace kavro::tuya
