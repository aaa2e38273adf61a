// Presence: announces the agent to the panel over the real-time link. Each completed socket
// connection gets a registration event and a connected event, then heartbeats until that
// connection ends, when a disconnected event is attempted. Every event carries the agent
// token, this process's boot id, the platform values and the current LAN and public addresses.
//
// Nothing of presence blocks the loop or holds a pool thread: the socket callbacks and the
// heartbeat tick (a timer on the loop) start the address look-up and return at once; each event
// is sent from the look-up's continuation on the loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "netinfo/resolver.h"
#include "platform/platform.h"
#include "socket/sender.h"

namespace kavro::presence {

inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(25);

struct Config {
  // The agent token; trimmed wherever it is sent.
  std::string RegistrationToken;
  std::string AgentVersion;
  // Reported host name; the system's when blank.
  std::string Hostname;
  std::vector<std::string> Capabilities;
  // Zero or negative means kDefaultHeartbeatInterval.
  Duration HeartbeatInterval{};
  // Where events go; presence is disabled without one.
  std::shared_ptr<socket::Sender> SocketSender;
  // Address source; empty addresses when absent. Called on the loop; calls done once, at once
  // or later on the loop, and never blocks.
  std::function<void(const Ctx&, netinfo::Resolver::InfoDone done)> ResolveNetworkInfo;
  // The clock of the heartbeats (null: the system's). Must outlive the client.
  TimeSource* Time = &SystemTime();
};

// What presence reads from the system once, at creation; tests replace it.
struct System {
  std::function<Result<std::string>(const std::string& path)> ReadFile;
  // The system host name; empty when it cannot be read.
  std::function<std::string()> Hostname;
  // Starts the platform detection; done gets its values (presence sends nothing before).
  std::function<void(platform::InfoDone done)> Platform;
  // Fills buf with n bytes from the cryptographic random source; false when it fails.
  std::function<bool(uint8_t* buf, size_t n)> Random;
  std::string OpenWrtReleasePath = "/etc/openwrt_release";
  std::string OSReleasePath = "/etc/os-release";
};
System DefaultSystem();

// "boot-" and 16 hex digits of random bytes; "boot-" and the Unix time in nanoseconds when
// the random source fails.
std::string NewBootID(const std::function<bool(uint8_t*, size_t)>& random);
// DISTRIB_DESCRIPTION of the OpenWrt release file; only when that file cannot be read, the
// PRETTY_NAME of os-release; "linux" otherwise.
std::string OSDescription(const System& sys);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();

  // A token and a sender are present. Without them the socket callbacks do nothing.
  bool Enabled() const;

  // The socket client's connect callback: returns at once; registration follows the look-up.
  // A newer connection replaces the heartbeats of the older one.
  void SocketConnected(const Ctx& ctx, const std::string& connectionID);
  // The socket client's close callback: ends the heartbeats and, after the look-up, attempts a
  // disconnected event, but only for the connection presence currently serves. Returns at once.
  void SocketDisconnected(const Ctx& ctx, const std::string& connectionID);
  // Ends the heartbeats without an event (process shutdown).
  void Stop();

  const Config& config() const { return cfg_; }
  const std::string& BootID() const { return bootID_; }
  const std::string& OS() const { return osInfo_; }
  // Empty until the detection has reported.
  platform::Info PlatformInfo() const;

  // The four event payloads, as sent.
  json::OrderedJson RegisterEvent(const netinfo::Info& net) const;
  json::OrderedJson ConnectedEvent(const netinfo::Info& net) const;
  json::OrderedJson HeartbeatEvent(const netinfo::Info& net) const;
  json::OrderedJson DisconnectedEvent(const netinfo::Info& net) const;

 private:
  void addPlatform(json::OrderedJson& e) const;
  void addIdentity(json::OrderedJson& e) const;
  friend std::shared_ptr<Client> NewClient(Config cfg, const System& sys);
  Client() = default;
  // The heartbeats of one connection: the timer, and whether they have been cancelled (under
  // mu_). A tick that finds them cancelled sends nothing and arms nothing.
  struct Heartbeats {
    std::unique_ptr<Timer> timer;
    bool cancelled = false;
  };
  void connectSequence(const Ctx& ctx, const std::string& id, const netinfo::Info& net);
  void armHeartbeat(const std::shared_ptr<Heartbeats>& hb);
  void heartbeat(const std::shared_ptr<Heartbeats>& hb, const netinfo::Info& net);
  void cancelHeartbeatsLocked();
  // The addresses, once the platform is known: every event goes through here.
  void resolve(const Ctx& ctx, netinfo::Resolver::InfoDone done);
  void platformKnown(platform::Info info);
  std::string token() const;

  Config cfg_;
  std::string bootID_;
  std::string osInfo_;

  mutable std::mutex mu_;
  platform::Info platformInfo_;
  bool platformKnown_ = false;
  // Look-ups asked for before the platform was known, started when it is.
  std::vector<std::function<void()>> afterPlatform_;
  std::string connectionID_;
  std::shared_ptr<Heartbeats> heartbeats_;
};

// A client with the defaults applied; reads the host name, the release files and the platform
// values at once.
std::shared_ptr<Client> NewClient(Config cfg);
std::shared_ptr<Client> NewClient(Config cfg, const System& sys);

}  // namespace kavro::presence
