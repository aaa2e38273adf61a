// Tuya scan jobs: one LAN discovery at a time in the background, rewriting the device cache,
// with its state and progress kept as one record that the status endpoint returns and that is
// published to the panel on every change while the link is up. Nothing is queued for a link
// that is down: the panel reads the status again when it reconnects.
//
// The job's first step blocks (interfaces from `ip`, the cloud list, the neighbour table), so it
// runs as a long job of the pool; the eight-second discovery window then runs on the loop, and
// the cache is saved and the job finished on the pool again. No thread waits for the window;
// the manager itself never blocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/job_slot.h"
#include "core/json.h"
#include "netinfo/interfaces.h"
#include "socket/sender.h"
#include "tuya/scan.h"

namespace kavro::tuya {

inline constexpr const char* kTuyaScanProgressType = "kavro_agent.tuya_scan_progress";

// The scan job's record: the reply of the status endpoint and the payload of every event.
struct TuyaScanStatus {
  std::string Type = kTuyaScanProgressType;
  std::string ScanID;  // "scan_id", left out when empty
  JobState State = JobState::Idle;
  // The progress map: "current_subnet", "subnets_total", "subnets_completed", "devices_found",
  // "devices_confirmed", "progress_pct", "elapsed_sec", "message".
  json::Json Progress = json::Json::object();
  std::optional<std::string> Error;  // null unless the scan failed
  bool SocketConnected = false;

  // Members in declaration order; the progress map sorted.
  json::OrderedJson ToJSON() const;
};

// The progress map before the first scan: every counter 0, no subnet, "Idle".
json::Json IdleTuyaProgress();

// A copy of progress with "elapsed_sec" the (fractional) seconds since start and "message" set.
json::Json withElapsed(json::Json progress, Clock::time_point start, const std::string& message);

class TuyaScanManager : public std::enable_shared_from_this<TuyaScanManager> {
 public:
  // Lists the interfaces; done runs once, on the loop or inside the call.
  using EnumerateFn = std::function<void(netinfo::InterfacesDone done)>;
  // Starts one discovery run of the given window that rewrites the device cache; done runs
  // once, on any thread but the loop. Called on the pool.
  using DiscoverFn = std::function<void(Duration window, ScanDone done)>;

  // What a scan job runs; an empty member gets the real one (netinfo::EnumerateInterfaces,
  // ScanAndPersistDevices).
  struct Deps {
    EnumerateFn enumerate;
    DiscoverFn discover;
    // Hands the job to the pool as a long job (loop::LongJob); false when it cannot run.
    std::function<bool(std::function<void()>)> blocking;
    Duration window = std::chrono::seconds(8);
  };

  // socket may be null (no link configured): scans run and nothing is published. The status
  // starts idle with every counter at zero.
  static std::shared_ptr<TuyaScanManager> New(std::shared_ptr<socket::Sender> socket);
  static std::shared_ptr<TuyaScanManager> New(std::shared_ptr<socket::Sender> socket, Deps deps);
  TuyaScanManager(std::shared_ptr<socket::Sender> socket, Deps deps);

  // Starts a scan job. While one runs: the current status and ErrScanRunning(). A job that
  // cannot be started leaves the state "failed" and returns its error.
  std::pair<TuyaScanStatus, Error> Start();
  // A copy of the status with the link state as it is now.
  TuyaScanStatus Status() const;
  // Asks the running job to stop; it looks only before its discovery window starts, so a job
  // already listening still ends "completed" or "failed". With no job running the state
  // becomes "cancelled" at once.
  TuyaScanStatus Cancel();
  bool Running() const { return slot_.Running(); }

  static const Error& ErrScanRunning();

 private:
  using Lock = JobSlotBase::Lock;
  void run(const Ctx& ctx);
  void listen(const Ctx& ctx, std::vector<netinfo::NetworkInterface> interfaces);
  void finishRun(const Result<CacheSnapshot>& saved, const std::vector<netinfo::NetworkInterface>& interfaces,
                 Clock::time_point start);
  void setProgress(JobState state, json::Json progress, std::optional<std::string> err);
  // Both with the lock held.
  TuyaScanStatus copyLocked(const Lock& l) const;
  void publishLocked(const Lock& l);

  std::shared_ptr<socket::Sender> socket_;
  Deps deps_;
  JobSlot<TuyaScanStatus> slot_;
};

}  // namespace kavro::tuya
