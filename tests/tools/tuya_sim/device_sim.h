// The TCP side of the Tuya device simulator: one device on a loopback port that speaks the
// local protocol of version 3.1, 3.3, 3.4 or 3.5 (the device side of the 3.4/3.5 key
// negotiation included; 3.1 reads queries in clear and controls in the signed base64 form), holds data points that status reads return and control commands
// change, and misbehaves on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::tuya::sim {

// How the device answers; everything defaults to a well-behaved device.
struct DeviceBehaviour {
  // Empty frames (return code only) sent before every reply to a command.
  int emptyAcks = 0;
  // Flips one byte of the reply's trailer: the HMAC (3.4), the CRC (3.1, 3.3) or the GCM tag (3.5).
  bool corruptTrailer = false;
  // Writes the first half of the reply frame, then closes the connection.
  bool truncateReply = false;
  // Replies with bytes 12 34 56 78 where the prefix belongs.
  bool unknownPrefix = false;
  // Never answers the command; the connection stays open until the client leaves.
  bool silent = false;
  enum class Negotiation { Honest, WrongCommand, ShortReply, WrongProof, Silent };
  Negotiation negotiation = Negotiation::Honest;
  // Replies carry the dps inside {"data": {"dps": ...}} instead of at the top level.
  bool wrapDps = false;
  // 3.3: the reply carries the clear version header before its ciphertext.
  bool versionHeaderInReply = false;
  // 3.1: status replies in the signed form ("3.1", signature, base64 ciphertext) instead of
  // clear JSON (control replies always come signed).
  bool signedV31Reply = false;
  // 3.1: every reply as older firmware sends it: "3.1", 16 signature bytes, raw ciphertext.
  bool rawV31Reply = false;
  // The reply's decoded text, replacing the JSON the device would send.
  std::string replyOverride;
  // Closes the connection as soon as the first frame arrives.
  bool hangUp = false;
};

// One frame the device received, decoded.
struct ReceivedFrame {
  uint32_t prefix = 0;
  uint32_t seq = 0;
  uint32_t cmd = 0;
  std::string data;          // plaintext less any version header
  bool versionHeader = false;  // whether the data carried the 15-byte version header
  bool signedV31 = false;      // 3.1: the data came in the signed form (else in clear)
  std::string frame;         // the frame as received
};

struct DeviceOptions {
  std::string deviceID = "bf0123456789abcdef01";
  std::string localKey = "0123456789abcdef";
  std::string version = "3.3";  // "3.1", "3.3", "3.4" or "3.5"
  json::Json dps = json::Json::object();
  // The device's nonce in key negotiations (16 bytes).
  std::string deviceNonce = "fedcba9876543210";
  DeviceBehaviour behaviour;
};

class DeviceSimulator {
 public:
  // The name of every thread of the simulator.
  static constexpr const char* kThreadName = "tuya-sim";

  DeviceSimulator() = default;
  ~DeviceSimulator() { Stop(); }
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  // Listens on 127.0.0.1 at an ephemeral port and starts accepting.
  Error Start(DeviceOptions opts);
  void Stop();
  int Port() const { return port_; }

  json::Json DPS() const;
  void SetBehaviour(DeviceBehaviour b);
  // Every frame received so far, over all connections, in order.
  std::vector<ReceivedFrame> Received() const;
  // The session key agreed on the last negotiation (empty before one).
  std::string LastSessionKey() const;
  // Errors the device saw in what it was sent ("bad proof", "crc mismatch" ...).
  std::vector<std::string> Problems() const;
  int Accepted() const;
  // Waits until n connections have ended because the client closed them (or the device did).
  bool WaitConnectionsEnded(int n, Duration timeout) const;
  void ClearRecords();

 private:
  void acceptLoop();
  void serve(int fd);
  void problem(std::string p);

  DeviceOptions opts_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptTask_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ReceivedFrame> received_;
  std::vector<std::string> problems_;
  std::string sessionKey_;
  std::set<int> liveFds_;
  int accepted_ = 0;
  int ended_ = 0;
  int running_ = 0;
  bool stopping_ = false;
};

}  // namespace kavro::tuya::sim
