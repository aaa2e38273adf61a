#include "api/scan_manager.h"

#include "core/text.h"
#include "core/thread.h"
#include "core/timefmt.h"
#include "logger/logger.h"
#include "socket/catalogue.h"

namespace kavro::api {

using scanner::Device;

namespace {

constexpr auto kDefaultLifetime = std::chrono::seconds(900);
constexpr int kPingSlots = 8;
constexpr auto kAutoPingLimit = std::chrono::milliseconds(1500);

std::string now() { return FormatRFC3339(WallClock::now()); }

}  // namespace

json::OrderedJson ScanSnapshot::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["type"] = Type;
  if (!AgentToken.empty()) j["token"] = AgentToken;
  j["scan_id"] = ScanID;
  j["state"] = State;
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

// ---- ping slots ---------------------------------------------------------------------------

bool PingSlots::Acquire(const Ctx& ctx) {
  // Registered outside mu_: when ctx has already ended the callback runs right here.
  uint64_t id = ctx->OnDone([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || ctx->Done(); });
    if (!ctx->Done()) {
      --free_;
      got = true;
    }
  }
  if (id) ctx->Unregister(id);
  return got;
}

void PingSlots::Release() {
  {
    std::lock_guard g(mu_);
    ++free_;
  }
  // Every waiter: one whose context ended leaves without the slot.
  cv_.notify_all();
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
    : socket_(std::move(socket)), deps_(std::move(deps)), agent_token_(std::move(agent_token)) {
  if (!deps_.scan_subnet) deps_.scan_subnet = scanner::ScanSubnet;
  if (!deps_.ping) deps_.ping = scanner::Ping;
  // Without a socket client the link is never up and publishing has nowhere to go.
  if (!deps_.is_connected) deps_.is_connected = [s = socket_] { return s && s->IsConnected(); };
  if (!deps_.publish) {
    deps_.publish = [s = socket_](const Ctx& ctx, const json::OrderedJson& payload) {
      return s ? s->SendMessage(ctx, payload) : Error();
    };
  }
  if (!deps_.ping_slots) deps_.ping_slots = std::make_shared<PingSlots>(kPingSlots);
  snapshot_.Type = panel::kTypeNetworkScanProgress;
  snapshot_.AgentToken = agent_token_;
  snapshot_.State = "idle";
}

std::pair<ScanSnapshot, Error> ScanManager::Start(const std::string& subnet, const std::string& iface,
                                                  Duration lifetime) {
  if (lifetime <= Duration::zero()) lifetime = kDefaultLifetime;
  if (lifetime > std::chrono::seconds(kMaxScanLifetimeSeconds)) lifetime = std::chrono::seconds(kMaxScanLifetimeSeconds);

  std::unique_lock lk(mu_);
  if (snapshot_.State == "running") return {snapshot_, ErrScanRunning()};
  if (!deps_.is_connected()) return {snapshot_, ErrSocketUnavailable()};

  auto wall = WallClock::now();
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() + lifetime);
  cancel_ = cancel;
  cancelled_ = false;
  initialized_ = true;

  ScanSnapshot s;
  s.Type = panel::kTypeNetworkScanProgress;
  s.AgentToken = agent_token_;
  s.ScanID = "scan-" + std::to_string(UnixNanos(wall));
  s.State = "running";
  s.Subnet = subnet;
  s.Interface = iface;
  s.Message = "Starting network scan";
  s.StartedAt = s.UpdatedAt = FormatRFC3339(wall);
  s.TTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  s.ExpiresAt = FormatRFC3339(wall + std::chrono::duration_cast<WallClock::duration>(lifetime));
  s.SocketConnected = true;
  snapshot_ = std::move(s);
  publishFull();

  Job job{ctx, snapshot_.ScanID, iface};
  auto self = shared_from_this();
  if (!SpawnThread("network-scan", [self, job, subnet] { self->run(job, subnet); })) {
    cancel();
    cancel_ = nullptr;
    snapshot_.State = "failed";
    snapshot_.Message = "Network scan failed";
    snapshot_.ErrorCode = "scan_failed";
    snapshot_.Error = "start scan task: no thread available";
    snapshot_.UpdatedAt = snapshot_.CompletedAt = now();
    publishFull();
    return {snapshot_, Error::New(snapshot_.Error)};
  }
  return {snapshot_, Error()};
}

std::pair<ScanSnapshot, Error> ScanManager::Cancel() {
  std::unique_lock lk(mu_);
  if (snapshot_.State != "running" || !cancel_) return {snapshot_, ErrNoActiveScan()};
  cancelled_ = true;
  cancel_();
  snapshot_.Message = "Scan cancellation requested";
  snapshot_.UpdatedAt = now();
  return {snapshot_, Error()};
}

ScanSnapshot ScanManager::Status() const {
  std::shared_lock lk(mu_);
  if (!initialized_) {
    ScanSnapshot s;
    s.Type = panel::kTypeNetworkScanProgress;
    s.AgentToken = agent_token_;
    s.State = "idle";
    s.SocketConnected = deps_.is_connected();
    return s;
  }
  ScanSnapshot s = snapshot_;
  s.SocketConnected = deps_.is_connected();
  return s;
}

bool ScanManager::Running() const {
  std::shared_lock lk(mu_);
  return snapshot_.State == "running";
}

void ScanManager::run(Job job, std::string subnet) {
  scanner::ProgressFn progress = [this](const scanner::ProgressUpdate& u) { onProgress(u); };
  scanner::DeviceFn device = [this, &job](const Device& d) { onDevice(job, d); };
  auto result = deps_.scan_subnet(job.ctx, subnet, job.iface, progress, device);

  std::unique_lock lk(mu_);
  std::vector<Device> merged = result.ok() ? MergeDeviceLists(snapshot_.Devices, *result) : snapshot_.Devices;
  snapshot_.UpdatedAt = snapshot_.CompletedAt = now();
  snapshot_.SocketConnected = deps_.is_connected();
  snapshot_.Devices = std::move(merged);
  snapshot_.DevicesFound = static_cast<int64_t>(snapshot_.Devices.size());
  cancel_ = nullptr;

  const Error& err = result.error();
  if (!err) {
    snapshot_.State = "completed";
    snapshot_.ProgressPct = 100.0;
    snapshot_.Message = "Scan completed with " + std::to_string(snapshot_.DevicesFound) + " devices";
  } else if (IsCanceled(err) && cancelled_) {
    snapshot_.State = "cancelled";
    snapshot_.Message = "Scan cancelled";
    snapshot_.ErrorCode = "cancelled";
    snapshot_.Error = "scan cancelled";
  } else if (IsDeadlineExceeded(err)) {
    snapshot_.State = "cancelled";
    snapshot_.Message = "Scan TTL expired";
    snapshot_.ErrorCode = "ttl_expired";
    snapshot_.Error = "scan ttl expired";
  } else {
    snapshot_.State = "failed";
    snapshot_.Message = "Network scan failed";
    snapshot_.ErrorCode = "scan_failed";
    snapshot_.Error = err.text();
    logger::Error("Network scan failed", {{"error", err}, {"subnet", subnet}});
  }
  publishFull();
  cancelled_ = false;
}

void ScanManager::onProgress(const scanner::ProgressUpdate& u) {
  std::unique_lock lk(mu_);
  if (snapshot_.State != "running") return;
  snapshot_.ProgressPct = u.ProgressPct;
  snapshot_.Message = u.Message;
  snapshot_.UpdatedAt = now();
  snapshot_.SocketConnected = deps_.is_connected();
  publishFull();
}

void ScanManager::onDevice(const Job& job, const Device& d) {
  Device stored;
  bool fresh = false;
  {
    std::unique_lock lk(mu_);
    auto& list = snapshot_.Devices;
    int i = FindDevice(list, d);
    if (i < 0) {
      list.push_back(d);
      stored = d;
      fresh = !d.IP.empty() && !d.IsReachable;
      snapshot_.DevicesFound = static_cast<int64_t>(list.size());
      snapshot_.UpdatedAt = now();
      snapshot_.SocketConnected = deps_.is_connected();
    } else {
      Device& entry = list[static_cast<size_t>(i)];
      if (MergeDevice(entry, d)) {
        snapshot_.DevicesFound = static_cast<int64_t>(list.size());
        snapshot_.UpdatedAt = now();
        snapshot_.SocketConnected = deps_.is_connected();
      }
      stored = entry;
    }
    if (stored.IP.empty()) return;
    publishDelta({stored});
  }
  if (fresh) {
    auto self = shared_from_this();
    if (!SpawnThread("scan-ping", [self, job, stored] { self->autoPing(job, stored); }))
      logger::Warn("Automatic ping not started", {{"ip", stored.IP}});
  }
}

void ScanManager::autoPing(const Job& job, Device d) {
  if (!deps_.ping_slots->Acquire(job.ctx)) return;
  struct SlotGuard {
    PingSlots& s;
    ~SlotGuard() { s.Release(); }
  } guard{*deps_.ping_slots};

  auto [pctx, pcancel] = WithTimeout(job.ctx, kAutoPingLimit);
  auto res = deps_.ping(pctx, d.IP, 1, 1, job.iface);
  pcancel();
  if (!res.ok()) {
    if (job.ctx->Done()) return;
    d.IsReachable = false;
    d.PingAvgMS.reset();
  } else {
    d.IsReachable = res->Success;
    d.PingAvgMS = res->AvgMS;
  }

  std::unique_lock lk(mu_);
  // A ping that outlived its job must not touch the next job's record.
  if (snapshot_.ScanID != job.scan_id) return;
  int i = FindDevice(snapshot_.Devices, d);
  if (i < 0) return;
  Device& entry = snapshot_.Devices[static_cast<size_t>(i)];
  if (!MergeDevice(entry, d)) return;
  snapshot_.UpdatedAt = now();
  snapshot_.SocketConnected = deps_.is_connected();
  publishDelta({entry});
}

void ScanManager::publishFull() { publish(snapshot_); }

void ScanManager::publishDelta(const std::vector<Device>& devices) {
  if (!initialized_) return;
  // The full list is large and about to be replaced: keep it out of the copy.
  std::vector<Device> all = std::move(snapshot_.Devices);
  ScanSnapshot copy = snapshot_;
  snapshot_.Devices = std::move(all);
  copy.Devices = devices;
  publish(std::move(copy));
}

void ScanManager::publish(ScanSnapshot copy) {
  if (!deps_.is_connected()) return;
  copy.SocketConnected = true;
  if (Error err = deps_.publish(Background(), copy.ToJSON()))
    logger::Error("Failed to publish scan progress to Socket", {{"error", err}, {"scan_id", copy.ScanID}});
}

}  // namespace kavro::api
