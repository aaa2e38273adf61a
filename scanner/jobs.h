// Network scan jobs: one subnet scan at a time in the background, its live record (the
// snapshot), an automatic ping of every newly found host, and every change published to the
// panel while the scan runs. A scan is refused while the panel link is down, so that no scan
// runs that the panel cannot follow.
//
// Nothing here blocks or holds a thread: the scan and the pings run on the loop (nmap's
// terminal and ping's output are read there), and their reports take the manager's lock only
// to change the record.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/job_slot.h"
#include "core/json.h"
#include "scanner/scanner.h"
#include "socket/sender.h"

namespace kavro::scanner {

// Longest scan lifetime accepted (about a century): larger requests are cut to it so that
// deadlines stay representable.
constexpr int64_t kMaxScanLifetimeSeconds = 100LL * 365 * 24 * 3600;

// Automatic pings in flight at once, whatever the number of hosts found.
constexpr int kPingWorkers = 8;

// The job record: the "data" of every scan reply and the payload of every scan event.
struct ScanSnapshot {
  std::string Type;
  std::string AgentToken;  // "token", omitted when empty
  std::string ScanID;
  JobState State = JobState::Idle;  // Idle until the first scan
  std::string Subnet;
  std::string Interface;
  double ProgressPct = 0;
  std::string Message;
  std::vector<Device> Devices;
  int64_t DevicesFound = 0;
  std::string StartedAt, UpdatedAt, CompletedAt;
  int64_t TTLSeconds = 0;
  std::string ExpiresAt;
  bool SocketConnected = false;
  std::string ErrorCode;
  std::string Error;

  json::OrderedJson ToJSON() const;
};

// The first entry matching d: same MAC ignoring case (both set) or same IP (both set),
// checked on each entry in turn. -1 when none.
int FindDevice(const std::vector<Device>& list, const Device& d);
// Merges report into stored without overwriting what stored knows (reachability and average
// excepted, which a newer report replaces). Returns true when stored changed.
bool MergeDevice(Device& stored, const Device& report);
// base with every device of add merged into its match or appended.
std::vector<Device> MergeDeviceLists(const std::vector<Device>& base, const std::vector<Device>& add);

class ScanManager : public std::enable_shared_from_this<ScanManager> {
 public:
  // The scan of one job (ScanSubnetAsync): reports and its end may come from any thread.
  using ScanFn = std::function<void(const Ctx&, const std::string& subnet, const std::string& iface, ProgressFn,
                                    DeviceFn, ScanDone)>;
  // One automatic ping (PingAsync): done may come from any thread.
  using PingFn = std::function<void(const Ctx&, const std::string& ip, int count, int timeout_seconds,
                                    const std::string& iface, PingDone)>;
  using ProbeFn = std::function<bool()>;
  using PublishFn = std::function<Error(const Ctx&, const json::OrderedJson& payload)>;

  // What the manager runs; an empty member gets the agent's own: ScanSubnetAsync, PingAsync,
  // the link probe and publish of the socket (a null socket is never connected and publishing
  // to it does nothing), the system's clock.
  struct Deps {
    ScanFn scan_subnet;
    PingFn ping;
    ProbeFn is_connected;
    PublishFn publish;
    TimeSource* time = nullptr;  // job lifetimes, ping limits and record times
  };

  static std::shared_ptr<ScanManager> New(std::shared_ptr<socket::Sender> socket, std::string agent_token);
  static std::shared_ptr<ScanManager> New(std::shared_ptr<socket::Sender> socket, std::string agent_token, Deps deps);
  ScanManager(std::shared_ptr<socket::Sender> socket, std::string agent_token, Deps deps);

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

 private:
  using Lock = JobSlotBase::Lock;
  struct Job {
    Ctx ctx;
    std::string scan_id;
    std::string iface;
  };
  struct PendingPing {
    Job job;
    Device device;
  };

  void run(const Job& job, const std::string& subnet);
  void finish(const Job& job, const std::string& subnet, const Result<std::vector<Device>>& result);
  void onProgress(const Job& job, const ProgressUpdate& u);
  void onDevice(const Job& job, const Device& d);
  // The ping workers, on the loop.
  void queuePing(Job job, Device d);
  void startPings();
  void pinged(const Job& job, Device d, const Result<PingResult>& res);
  // With the lock held.
  void publishFull(const Lock& l);
  void publishDelta(const Lock& l, const std::vector<Device>& devices);
  void publish(const Lock& l, ScanSnapshot copy);
  std::string now() const;

  Deps deps_;
  std::string agent_token_;
  JobSlot<ScanSnapshot> slot_;
  // Under the slot's lock.
  bool cancelled_ = false;
  bool initialized_ = false;
  // Loop only.
  std::deque<PendingPing> ping_queue_;
  int pings_running_ = 0;
};

}  // namespace kavro::scanner
