#include "scanner/jobs.h"

#include "core/loop.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "logger/logger.h"
#include "socket/catalogue.h"

namespace kavro::scanner {

namespace {

constexpr auto kDefaultLifetime = std::chrono::seconds(900);
constexpr auto kAutoPingLimit = std::chrono::milliseconds(1500);

ScanManager::Deps withDefaults(ScanManager::Deps deps, const std::shared_ptr<socket::Sender>& socket) {
  if (!deps.scan_subnet) deps.scan_subnet = ScanSubnetAsync;
  if (!deps.ping) deps.ping = PingAsync;
  // Without a socket client the link is never up and publishing has nowhere to go.
  if (!deps.is_connected) deps.is_connected = [socket] { return socket && socket->IsConnected(); };
  if (!deps.publish) {
    deps.publish = [socket](const Ctx& ctx, const json::OrderedJson& payload) {
      return socket ? socket->SendMessage(ctx, payload) : Error();
    };
  }
  if (!deps.time) deps.time = &SystemTime();
  return deps;
}

ScanSnapshot idleRecord(const std::string& token) {
  ScanSnapshot s;
  s.Type = panel::kTypeNetworkScanProgress;
  s.AgentToken = token;
  return s;
}

}  // namespace

json::OrderedJson ScanSnapshot::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["type"] = Type;
  if (!AgentToken.empty()) j["token"] = AgentToken;
  j["scan_id"] = ScanID;
  j["state"] = JobStateText(State);
  j["subnet"] = Subnet;
  if (!Interface.empty()) j["interface"] = Interface;
  j["progress_pct"] = ProgressPct;
  if (!Message.empty()) j["message"] = Message;
  if (!Devices.empty()) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& d : Devices) list.push_back(d.ToJSON());
    j["devices"] = std::move(list);
  }
  j["devices_found"] = DevicesFound;
  if (!StartedAt.empty()) j["started_at"] = StartedAt;
  if (!UpdatedAt.empty()) j["updated_at"] = UpdatedAt;
  if (!CompletedAt.empty()) j["completed_at"] = CompletedAt;
  j["ttl_seconds"] = TTLSeconds;
  if (!ExpiresAt.empty()) j["expires_at"] = ExpiresAt;
  j["socket_connected"] = SocketConnected;
  if (!ErrorCode.empty()) j["error_code"] = ErrorCode;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

// ---- device index and merges --------------------------------------------------------------

int FindDevice(const std::vector<Device>& list, const Device& d) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Device& e = list[i];
    if (!d.MAC.empty() && !e.MAC.empty() && text::EqualFold(d.MAC, e.MAC)) return static_cast<int>(i);
    if (!d.IP.empty() && !e.IP.empty() && d.IP == e.IP) return static_cast<int>(i);
  }
  return -1;
}

bool MergeDevice(Device& stored, const Device& report) {
  bool changed = false;
  for (auto [dst, src] : {std::pair{&stored.IP, &report.IP}, {&stored.MAC, &report.MAC},
                          {&stored.Hostname, &report.Hostname}, {&stored.Vendor, &report.Vendor}}) {
    if (dst->empty() && !src->empty()) {
      *dst = *src;
      changed = true;
    }
  }
  if (stored.OpenPorts.empty() && !report.OpenPorts.empty()) {
    stored.OpenPorts = report.OpenPorts;
    changed = true;
  }
  if (report.IsReachable && stored.IsReachable != report.IsReachable) {
    stored.IsReachable = report.IsReachable;
    changed = true;
  }
  if (report.PingAvgMS && stored.PingAvgMS != report.PingAvgMS) {
    stored.PingAvgMS = report.PingAvgMS;
    changed = true;
  }
  return changed;
}

std::vector<Device> MergeDeviceLists(const std::vector<Device>& base, const std::vector<Device>& add) {
  std::vector<Device> out = base;
  for (const auto& d : add) {
    int i = FindDevice(out, d);
    if (i < 0) out.push_back(d);
    else MergeDevice(out[static_cast<size_t>(i)], d);
  }
  return out;
}

// ---- manager ------------------------------------------------------------------------------

const Error& ScanManager::ErrScanRunning() {
  static const Error e = Error::New("scan already running");
  return e;
}
const Error& ScanManager::ErrSocketUnavailable() {
  static const Error e = Error::New("socket connection unavailable");
  return e;
}
const Error& ScanManager::ErrNoActiveScan() {
  static const Error e = Error::New("no active scan");
  return e;
}

std::shared_ptr<ScanManager> ScanManager::New(std::shared_ptr<socket::Sender> socket, std::string agent_token) {
  return New(std::move(socket), std::move(agent_token), Deps{});
}

std::shared_ptr<ScanManager> ScanManager::New(std::shared_ptr<socket::Sender> socket, std::string agent_token,
                                              Deps deps) {
  return std::make_shared<ScanManager>(std::move(socket), std::move(agent_token), std::move(deps));
}

ScanManager::ScanManager(std::shared_ptr<socket::Sender> socket, std::string agent_token, Deps deps)
    : deps_(withDefaults(std::move(deps), socket)),
      agent_token_(std::move(agent_token)),
      slot_(JobLink{deps_.is_connected, deps_.publish}, deps_.time, idleRecord(agent_token_)) {}

std::string ScanManager::now() const { return FormatRFC3339(slot_.Time().WallNow()); }

std::pair<ScanSnapshot, Error> ScanManager::Start(const std::string& subnet, const std::string& iface,
                                                  Duration lifetime) {
  if (lifetime <= Duration::zero()) lifetime = kDefaultLifetime;
  if (lifetime > std::chrono::seconds(kMaxScanLifetimeSeconds)) lifetime = std::chrono::seconds(kMaxScanLifetimeSeconds);

  Job job;
  ScanSnapshot copy;
  {
    Lock l = slot_.Hold();
    ScanSnapshot& s = slot_.Get(l);
    if (s.State == JobState::Running) return {s, ErrScanRunning()};
    if (!deps_.is_connected()) return {s, ErrSocketUnavailable()};

    auto wall = slot_.Time().WallNow();
    job.ctx = slot_.TryStart(l, lifetime);
    cancelled_ = false;
    initialized_ = true;

    s = idleRecord(agent_token_);
    s.ScanID = "scan-" + std::to_string(UnixNanos(wall));
    s.State = JobState::Running;
    s.Subnet = subnet;
    s.Interface = iface;
    s.Message = "Starting network scan";
    s.StartedAt = s.UpdatedAt = FormatRFC3339(wall);
    s.TTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    s.ExpiresAt = FormatRFC3339(wall + std::chrono::duration_cast<WallClock::duration>(lifetime));
    s.SocketConnected = true;
    publishFull(l);
    job.scan_id = s.ScanID;
    job.iface = iface;
    copy = s;
  }
  // Outside the lock: a scan may report before this returns.
  run(job, subnet);
  return {copy, Error()};
}

std::pair<ScanSnapshot, Error> ScanManager::Cancel() {
  Lock l = slot_.Hold();
  ScanSnapshot& s = slot_.Get(l);
  if (s.State != JobState::Running) return {s, ErrNoActiveScan()};
  cancelled_ = true;
  // Ends the job's context, which kills nmap; the run records the outcome.
  if (!slot_.Cancel(l)) {
    cancelled_ = false;
    return {s, ErrNoActiveScan()};
  }
  s.Message = "Scan cancellation requested";
  s.UpdatedAt = now();
  return {s, Error()};
}

ScanSnapshot ScanManager::Status() const {
  ScanSnapshot s;
  {
    Lock l = slot_.Hold();
    s = initialized_ ? slot_.Get(l) : idleRecord(agent_token_);
  }
  s.SocketConnected = deps_.is_connected();
  return s;
}

bool ScanManager::Running() const { return slot_.Running(); }

void ScanManager::run(const Job& job, const std::string& subnet) {
  auto self = shared_from_this();
  deps_.scan_subnet(
      job.ctx, subnet, job.iface, [self, job](const ProgressUpdate& u) { self->onProgress(job, u); },
      [self, job](const Device& d) { self->onDevice(job, d); },
      [self, job, subnet](Result<std::vector<Device>> result) {
        // Recorded on the loop: the end may be reported from inside a cancel, under the lock.
        loop::Post([self, job, subnet, result = std::move(result)] { self->finish(job, subnet, result); });
      });
}

void ScanManager::finish(const Job& job, const std::string& subnet, const Result<std::vector<Device>>& result) {
  Lock l = slot_.Hold();
  ScanSnapshot& s = slot_.Get(l);
  if (s.ScanID != job.scan_id || s.State != JobState::Running) return;
  std::vector<Device> merged = result.ok() ? MergeDeviceLists(s.Devices, *result) : s.Devices;
  s.UpdatedAt = s.CompletedAt = now();
  s.SocketConnected = deps_.is_connected();
  s.Devices = std::move(merged);
  s.DevicesFound = static_cast<int64_t>(s.Devices.size());

  const Error& err = result.error();
  JobState outcome;
  if (!err) {
    outcome = JobState::Completed;
    s.ProgressPct = 100.0;
    s.Message = "Scan completed with " + std::to_string(s.DevicesFound) + " devices";
  } else if (IsCanceled(err) && cancelled_) {
    outcome = JobState::Cancelled;
    s.Message = "Scan cancelled";
    s.ErrorCode = "cancelled";
    s.Error = "scan cancelled";
  } else if (IsDeadlineExceeded(err)) {
    outcome = JobState::Cancelled;
    s.Message = "Scan TTL expired";
    s.ErrorCode = "ttl_expired";
    s.Error = "scan ttl expired";
  } else {
    outcome = JobState::Failed;
    s.Message = "Network scan failed";
    s.ErrorCode = "scan_failed";
    s.Error = err.text();
    logger::Error("Network scan failed", {{"error", err}, {"subnet", subnet}});
  }
  // The job's context lives on until its deadline: automatic pings still in flight use it.
  slot_.Finish(l, outcome, false);
  publishFull(l);
  cancelled_ = false;
}

void ScanManager::onProgress(const Job& job, const ProgressUpdate& u) {
  Lock l = slot_.Hold();
  ScanSnapshot& s = slot_.Get(l);
  if (s.State != JobState::Running || s.ScanID != job.scan_id) return;
  s.ProgressPct = u.ProgressPct;
  s.Message = u.Message;
  s.UpdatedAt = now();
  s.SocketConnected = deps_.is_connected();
  publishFull(l);
}

void ScanManager::onDevice(const Job& job, const Device& d) {
  Device stored;
  bool fresh = false;
  {
    Lock l = slot_.Hold();
    ScanSnapshot& s = slot_.Get(l);
    if (s.ScanID != job.scan_id) return;
    auto& list = s.Devices;
    int i = FindDevice(list, d);
    if (i < 0) {
      list.push_back(d);
      stored = d;
      fresh = !d.IP.empty() && !d.IsReachable;
      s.DevicesFound = static_cast<int64_t>(list.size());
      s.UpdatedAt = now();
      s.SocketConnected = deps_.is_connected();
    } else {
      Device& entry = list[static_cast<size_t>(i)];
      if (MergeDevice(entry, d)) {
        s.DevicesFound = static_cast<int64_t>(list.size());
        s.UpdatedAt = now();
        s.SocketConnected = deps_.is_connected();
      }
      stored = entry;
    }
    if (stored.IP.empty()) return;
    publishDelta(l, {stored});
  }
  if (fresh) queuePing(job, std::move(stored));
}

// ---- automatic pings ----------------------------------------------------------------------
// kPingWorkers pings run at once, on the loop; the rest wait in one queue shared by every job.
// A ping waiting for a worker gives up when its job's context ends.

void ScanManager::queuePing(Job job, Device d) {
  loop::Post([self = shared_from_this(), job = std::move(job), d = std::move(d)]() mutable {
    self->ping_queue_.push_back(PendingPing{std::move(job), std::move(d)});
    self->startPings();
  });
}

void ScanManager::startPings() {
  while (pings_running_ < kPingWorkers && !ping_queue_.empty()) {
    PendingPing p = std::move(ping_queue_.front());
    ping_queue_.pop_front();
    if (p.job.ctx->Done()) continue;
    ++pings_running_;
    auto [pctx, pcancel] = WithTimeout(p.job.ctx, kAutoPingLimit, slot_.Time());
    const std::string ip = p.device.IP;
    deps_.ping(pctx, ip, 1, 1, p.job.iface,
               [self = shared_from_this(), p, pcancel = pcancel](Result<PingResult> res) {
                 // Always through the queue of the loop: a ping may answer from inside this call.
                 loop::Post([self, p, pcancel, res = std::move(res)] {
                   pcancel();
                   --self->pings_running_;
                   self->pinged(p.job, p.device, res);
                   self->startPings();
                 });
               });
  }
}

void ScanManager::pinged(const Job& job, Device d, const Result<PingResult>& res) {
  if (!res.ok()) {
    // Could not run at all: the host counts as unreachable, unless the job is over anyway.
    if (job.ctx->Done()) return;
    d.IsReachable = false;
    d.PingAvgMS.reset();
  } else {
    d.IsReachable = res->Success;
    d.PingAvgMS = res->AvgMS;
  }
  Lock l = slot_.Hold();
  ScanSnapshot& s = slot_.Get(l);
  // A ping that outlived its job must not touch the next job's record.
  if (s.ScanID != job.scan_id) return;
  int i = FindDevice(s.Devices, d);
  if (i < 0) return;
  Device& entry = s.Devices[static_cast<size_t>(i)];
  if (!MergeDevice(entry, d)) return;
  s.UpdatedAt = now();
  s.SocketConnected = deps_.is_connected();
  publishDelta(l, {entry});
}

// ---- publication --------------------------------------------------------------------------

void ScanManager::publishFull(const Lock& l) { publish(l, slot_.Get(l)); }

void ScanManager::publishDelta(const Lock& l, const std::vector<Device>& devices) {
  if (!initialized_) return;
  ScanSnapshot& s = slot_.Get(l);
  // The full list is large and about to be replaced: keep it out of the copy.
  std::vector<Device> all = std::move(s.Devices);
  ScanSnapshot copy = s;
  s.Devices = std::move(all);
  copy.Devices = devices;
  publish(l, std::move(copy));
}

void ScanManager::publish(const Lock& l, ScanSnapshot copy) {
  if (!slot_.LinkUp()) return;
  copy.SocketConnected = true;
  slot_.Publish(l, copy.ToJSON(), [scan_id = copy.ScanID](const Error& err) {
    logger::Error("Failed to publish scan progress to Socket", {{"error", err}, {"scan_id", scan_id}});
  });
}

}  // namespace kavro::scanner
