#include "api/tuya_manager.h"

#include "core/thread.h"
#include "core/timefmt.h"
#include "logger/logger.h"

namespace kavro::api {

namespace {

json::Json progressRecord(const json::Json& current_subnet, int64_t total, int64_t completed, int64_t found,
                          int64_t confirmed, int64_t pct, const json::Json& elapsed, const std::string& message) {
  json::Json p = json::Json::object();
  p["current_subnet"] = current_subnet;
  p["subnets_total"] = total;
  p["subnets_completed"] = completed;
  p["devices_found"] = found;
  p["devices_confirmed"] = confirmed;
  p["progress_pct"] = pct;
  p["elapsed_sec"] = elapsed;
  p["message"] = message;
  return p;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

json::OrderedJson TuyaScanStatus::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["type"] = Type;
  if (!ScanID.empty()) j["scan_id"] = ScanID;
  j["state"] = State;
  j["progress"] = json::ToOrdered(Progress);
  if (Error) j["error"] = *Error;
  else j["error"] = nullptr;
  j["socket_connected"] = SocketConnected;
  return j;
}

json::Json IdleTuyaProgress() { return progressRecord(nullptr, 0, 0, 0, 0, 0, 0, "Idle"); }

json::Json withElapsed(json::Json progress, Clock::time_point start, const std::string& message) {
  if (!progress.is_object()) progress = json::Json::object();
  progress["elapsed_sec"] = secondsSince(start);
  progress["message"] = message;
  return progress;
}

const Error& TuyaScanManager::ErrScanRunning() {
  static const Error e = Error::New("scan already running");
  return e;
}

std::shared_ptr<TuyaScanManager> TuyaScanManager::New(std::shared_ptr<socket::Sender> socket, TuyaScanStatus initial,
                                                      Deps deps) {
  return std::make_shared<TuyaScanManager>(std::move(socket), std::move(initial), std::move(deps));
}

std::shared_ptr<TuyaScanManager> TuyaScanManager::New(std::shared_ptr<socket::Sender> socket, TuyaScanStatus initial) {
  return New(std::move(socket), std::move(initial), Deps{});
}

TuyaScanManager::TuyaScanManager(std::shared_ptr<socket::Sender> socket, TuyaScanStatus initial, Deps deps)
    : status_(std::move(initial)), socket_(std::move(socket)), deps_(std::move(deps)) {
  if (!deps_.enumerate) deps_.enumerate = [] { return tuya::EnumerateInterfaces(); };
  if (!deps_.discover) deps_.discover = [](Duration window) { return tuya::ScanAndPersistDevices(window); };
  if (deps_.window <= Duration::zero()) deps_.window = std::chrono::seconds(8);
}

TuyaScanStatus TuyaScanManager::copyLocked() const {
  TuyaScanStatus s = status_;
  s.SocketConnected = socket_ && socket_->IsConnected();
  return s;
}

void TuyaScanManager::publishLocked(const Ctx& ctx) {
  // Only while the link is up; the send's failure changes nothing for the job.
  if (!socket_ || !socket_->IsConnected()) return;
  TuyaScanStatus s = status_;
  s.SocketConnected = true;
  (void)socket_->SendMessage(ctx, s.ToJSON());
}

std::pair<TuyaScanStatus, Error> TuyaScanManager::Start() {
  std::lock_guard<std::mutex> l(mu_);
  if (running_) return {copyLocked(), ErrScanRunning()};
  auto [ctx, cancel] = WithCancel(Background());
  cancel_ = cancel;
  running_ = true;
  status_.Type = kTuyaScanProgressType;
  status_.ScanID = "tuya-scan-" + std::to_string(UnixNanos());
  status_.State = "running";
  status_.Error.reset();
  status_.Progress = progressRecord(nullptr, 0, 0, 0, 0, 0, 0, "Scan started");
  publishLocked(ctx);

  auto self = shared_from_this();
  if (!SpawnThread("tuya-scan", [self, ctx = ctx] { self->run(ctx); })) {
    // Without a task nothing would ever end the job: report it failed instead of running.
    cancel_ = nullptr;
    cancel();
    running_ = false;
    status_.State = "failed";
    status_.Error = "start scan task: no thread available";
    publishLocked(Background());
  }
  return {copyLocked(), Error()};
}

TuyaScanStatus TuyaScanManager::Status() const {
  std::lock_guard<std::mutex> l(mu_);
  return copyLocked();
}

TuyaScanStatus TuyaScanManager::Cancel() {
  std::lock_guard<std::mutex> l(mu_);
  if (cancel_) cancel_();
  if (!running_) {
    status_.State = "cancelled";
    publishLocked(Background());
  }
  return copyLocked();
}

void TuyaScanManager::setProgress(const std::string& state, json::Json progress, std::optional<std::string> err) {
  std::lock_guard<std::mutex> l(mu_);
  status_.State = state;
  status_.Progress = std::move(progress);
  status_.Error = std::move(err);
  running_ = state == "running";
  if (!running_ && cancel_) {
    // The job is over: release its context (a cancel now has nothing left to stop).
    cancel_();
    cancel_ = nullptr;
  }
  publishLocked(Background());
}

void TuyaScanManager::run(Ctx ctx) {
  std::vector<tuya::NetworkInterface> interfaces;
  if (auto got = deps_.enumerate()) interfaces = std::move(*got);
  Clock::time_point start = Clock::now();
  int64_t total = interfaces.empty() ? 1 : static_cast<int64_t>(interfaces.size());

  setProgress("running", progressRecord(nullptr, total, 0, 0, 0, 5, 0, "Listening for Tuya discovery packets"),
              std::nullopt);

  auto current = [this] {
    std::lock_guard<std::mutex> l(mu_);
    return status_.Progress;
  };
  if (ctx->Done()) {
    setProgress("cancelled", withElapsed(current(), start, "Cancellation requested. Scan will stop soon."),
                std::nullopt);
    return;
  }

  auto saved = deps_.discover(deps_.window);
  if (!saved) {
    setProgress("failed", withElapsed(current(), start, "Scan failed"), saved.error().text());
    return;
  }
  auto n = static_cast<int64_t>(saved->devices.is_object() ? saved->devices.size() : 0);
  json::Json subnet = interfaces.empty() ? json::Json(nullptr) : json::Json(interfaces.front().Network);
  setProgress("completed", progressRecord(subnet, total, total, n, n, 100, secondsSince(start), "Scan completed"),
              std::nullopt);
}

}  // namespace kavro::api
