// Network scan jobs: one subnet scan at a time in the background, its live record (the
// snapshot), an automatic ping of every newly found host, and every change published to the
// panel while the scan runs. A scan is refused while the panel link is down, so that no scan
// runs that the panel cannot follow.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "scanner/scanner.h"
#include "socket/sender.h"

namespace kavro::api {

// Longest scan lifetime accepted (about a century): larger requests are cut to it so that
// deadlines stay representable.
constexpr int64_t kMaxScanLifetimeSeconds = 100LL * 365 * 24 * 3600;

// The job record: the "data" of every scan reply and the payload of every scan event.
struct ScanSnapshot {
  std::string Type;
  std::string AgentToken;  // "token", omitted when empty
  std::string ScanID;
  std::string State;  // "idle", "running", "completed", "cancelled", "failed"
  std::string Subnet;
  std::string Interface;
  double ProgressPct = 0;
  std::string Message;
  std::vector<scanner::Device> Devices;
  int64_t DevicesFound = 0;
  std::string StartedAt, UpdatedAt, CompletedAt;
  int64_t TTLSeconds = 0;
  std::string ExpiresAt;
  bool SocketConnected = false;
  std::string ErrorCode;
  std::string Error;

  json::OrderedJson ToJSON() const;
};

// A counting semaphore whose waits also end with a context.
class PingSlots {
 public:
  explicit PingSlots(int slots) : free_(slots) {}
  // Takes a slot; false when ctx ended first.
  bool Acquire(const Ctx& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The first entry matching d: same MAC ignoring case (both set) or same IP (both set),
// checked on each entry in turn. -1 when none.
int FindDevice(const std::vector<scanner::Device>& list, const scanner::Device& d);
// Merges report into stored without overwriting what stored knows (reachability and average
// excepted, which a newer report replaces). Returns true when stored changed.
bool MergeDevice(scanner::Device& stored, const scanner::Device& report);
// base with every device of add merged into its match or appended.
std::vector<scanner::Device> MergeDeviceLists(const std::vector<scanner::Device>& base,
                                              const std::vector<scanner::Device>& add);

class ScanManager : public std::enable_shared_from_this<ScanManager> {
 public:
  using ScanFn = std::function<Result<std::vector<scanner::Device>>(
      const Ctx&, const std::string& subnet, const std::string& iface, const scanner::ProgressFn&,
      const scanner::DeviceFn&)>;
  using PingFn = std::function<Result<scanner::PingResult>(const Ctx&, const std::string& ip, int count,
                                                           int timeout_seconds, const std::string& iface)>;
  using ProbeFn = std::function<bool()>;
  using PublishFn = std::function<Error(const Ctx&, const json::OrderedJson& payload)>;

  // What the manager runs; an empty member gets the agent's own: scanner::ScanSubnet,
  // scanner::Ping, the link probe and publish of socket (a null socket is never connected and
  // publishing to it does nothing), 8 ping slots.
  struct Deps {
    ScanFn scan_subnet;
    PingFn ping;
    ProbeFn is_connected;
    PublishFn publish;
    std::shared_ptr<PingSlots> ping_slots;
  };

  static std::shared_ptr<ScanManager> New(std::shared_ptr<socket::Sender> socket, std::string agent_token);
  static std::shared_ptr<ScanManager> New(std::shared_ptr<socket::Sender> socket, std::string agent_token, Deps deps);

  // Starts a scan; lifetime <= 0 means 900 s. Errors: "scan already running",
  // "socket connection unavailable". Returns a copy of the snapshot either way.
  std::pair<ScanSnapshot, Error> Start(const std::string& subnet, const std::string& iface, Duration lifetime);
  // Requests cancellation of the running scan. Error: "no active scan".
  std::pair<ScanSnapshot, Error> Cancel();
  // A copy of the snapshot with the link state as it is now.
  ScanSnapshot Status() const;
  // Whether a scan runs (for the agent's idle check).
  bool Running() const;

  // Error identities of Start and Cancel.
  static const Error& ErrScanRunning();
  static const Error& ErrSocketUnavailable();
  static const Error& ErrNoActiveScan();

  ScanManager(std::shared_ptr<socket::Sender> socket, std::string agent_token, Deps deps);

 private:
  struct Job {
    Ctx ctx;
    std::string scan_id;
    std::string iface;
  };
  void run(Job job, std::string subnet);
  void onProgress(const scanner::ProgressUpdate& u);
  void onDevice(const Job& job, const scanner::Device& d);
  void autoPing(const Job& job, scanner::Device d);
  // Both take the write lock as held.
  void publishFull();
  void publishDelta(const std::vector<scanner::Device>& devices);
  void publish(ScanSnapshot copy);

  mutable std::shared_mutex mu_;
  std::shared_ptr<socket::Sender> socket_;
  ScanSnapshot snapshot_;
  CancelFn cancel_;
  bool cancelled_ = false;
  bool initialized_ = false;
  Deps deps_;
  std::string agent_token_;
};

}  // namespace kavro::api
