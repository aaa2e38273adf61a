#include "tuya/jobs.h"

#include "core/loop.h"
#include "core/timefmt.h"

namespace kavro::tuya {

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

JobLink linkOf(const std::shared_ptr<socket::Sender>& socket) {
  if (!socket) return {};
  return JobLink{[socket] { return socket->IsConnected(); },
                 [socket](const Ctx& ctx, const json::OrderedJson& payload) { return socket->SendMessage(ctx, payload); }};
}

TuyaScanStatus idleStatus() {
  TuyaScanStatus s;
  s.Progress = IdleTuyaProgress();
  return s;
}

}  // namespace

json::OrderedJson TuyaScanStatus::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["type"] = Type;
  if (!ScanID.empty()) j["scan_id"] = ScanID;
  j["state"] = JobStateText(State);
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

std::shared_ptr<TuyaScanManager> TuyaScanManager::New(std::shared_ptr<socket::Sender> socket) {
  return New(std::move(socket), Deps{});
}

std::shared_ptr<TuyaScanManager> TuyaScanManager::New(std::shared_ptr<socket::Sender> socket, Deps deps) {
  return std::make_shared<TuyaScanManager>(std::move(socket), std::move(deps));
}

TuyaScanManager::TuyaScanManager(std::shared_ptr<socket::Sender> socket, Deps deps)
    : socket_(std::move(socket)), deps_(std::move(deps)), slot_(linkOf(socket_), nullptr, idleStatus()) {
  if (!deps_.enumerate) {
    deps_.enumerate = [](netinfo::InterfacesDone done) { netinfo::EnumerateInterfaces(Background(), std::move(done)); };
  }
  if (!deps_.discover) deps_.discover = [](Duration window, ScanDone done) { ScanAndPersistDevices(window, std::move(done)); };
  if (!deps_.blocking) {
    deps_.blocking = [](std::function<void()> fn) { return loop::LongJob(std::move(fn)) == loop::Admission::Accepted; };
  }
  if (deps_.window <= Duration::zero()) deps_.window = std::chrono::seconds(8);
}

TuyaScanStatus TuyaScanManager::copyLocked(const Lock& l) const {
  TuyaScanStatus s = slot_.Get(l);
  s.SocketConnected = slot_.LinkUp();
  return s;
}

void TuyaScanManager::publishLocked(const Lock& l) {
  // Only while the link is up; the send's failure changes nothing for the job.
  if (!slot_.LinkUp()) return;
  TuyaScanStatus s = slot_.Get(l);
  s.SocketConnected = true;
  slot_.Publish(l, s.ToJSON());
}

std::pair<TuyaScanStatus, Error> TuyaScanManager::Start() {
  Lock l = slot_.Hold();
  Ctx ctx = slot_.TryStart(l);
  if (!ctx) return {copyLocked(l), ErrScanRunning()};
  TuyaScanStatus& s = slot_.Get(l);
  s.Type = kTuyaScanProgressType;
  s.ScanID = "tuya-scan-" + std::to_string(UnixNanos());
  s.Error.reset();
  s.Progress = progressRecord(nullptr, 0, 0, 0, 0, 0, 0, "Scan started");
  publishLocked(l);
  if (!deps_.blocking([self = shared_from_this(), ctx] { self->run(ctx); })) {
    Error err = Error::New("failed to start tuya scan: no thread available");
    s.Progress = withElapsed(s.Progress, Clock::now(), "Scan failed");
    s.Error = err.text();
    slot_.Finish(l, JobState::Failed, true);
    publishLocked(l);
    return {copyLocked(l), err};
  }
  return {copyLocked(l), Error()};
}

TuyaScanStatus TuyaScanManager::Status() const {
  Lock l = slot_.Hold();
  return copyLocked(l);
}

TuyaScanStatus TuyaScanManager::Cancel() {
  Lock l = slot_.Hold();
  slot_.Cancel(l);
  TuyaScanStatus& s = slot_.Get(l);
  if (s.State != JobState::Running) {
    s.State = JobState::Cancelled;
    publishLocked(l);
  }
  return copyLocked(l);
}

void TuyaScanManager::setProgress(JobState state, json::Json progress, std::optional<std::string> err) {
  Lock l = slot_.Hold();
  TuyaScanStatus& s = slot_.Get(l);
  s.Progress = std::move(progress);
  s.Error = std::move(err);
  // The job is over once it leaves "running": its context is released (a cancel now has
  // nothing left to stop).
  if (state == JobState::Running) s.State = state;
  else slot_.Finish(l, state, true);
  publishLocked(l);
}

void TuyaScanManager::run(const Ctx& ctx) {
  deps_.enumerate([self = shared_from_this(), ctx](Result<std::vector<netinfo::NetworkInterface>> got) {
    std::vector<netinfo::NetworkInterface> interfaces;
    if (got) interfaces = std::move(*got);
    // The run goes on where it started, on the pool: starting discovery reads the cloud list.
    if (!loop::OnLoop()) return self->listen(ctx, std::move(interfaces));
    if (!self->deps_.blocking([self, ctx, interfaces] { self->listen(ctx, interfaces); })) {
      json::Json progress;
      {
        Lock l = self->slot_.Hold();
        progress = self->slot_.Get(l).Progress;
      }
      self->setProgress(JobState::Failed, withElapsed(std::move(progress), Clock::now(), "Scan failed"),
                        "failed to start tuya scan: no thread available");
    }
  });
}

void TuyaScanManager::listen(const Ctx& ctx, std::vector<netinfo::NetworkInterface> interfaces) {
  Clock::time_point start = Clock::now();
  int64_t total = interfaces.empty() ? 1 : static_cast<int64_t>(interfaces.size());

  setProgress(JobState::Running,
              progressRecord(nullptr, total, 0, 0, 0, 5, 0, "Listening for Tuya discovery packets"), std::nullopt);

  auto current = [this] {
    Lock l = slot_.Hold();
    return slot_.Get(l).Progress;
  };
  if (ctx->Done()) {
    setProgress(JobState::Cancelled, withElapsed(current(), start, "Cancellation requested. Scan will stop soon."),
                std::nullopt);
    return;
  }

  deps_.discover(deps_.window, [self = shared_from_this(), interfaces = std::move(interfaces), start](
                                   Result<CacheSnapshot> saved) { self->finishRun(saved, interfaces, start); });
}

void TuyaScanManager::finishRun(const Result<CacheSnapshot>& saved,
                                const std::vector<netinfo::NetworkInterface>& interfaces, Clock::time_point start) {
  if (!saved) {
    json::Json progress;
    {
      Lock l = slot_.Hold();
      progress = slot_.Get(l).Progress;
    }
    setProgress(JobState::Failed, withElapsed(std::move(progress), start, "Scan failed"), saved.error().text());
    return;
  }
  int64_t total = interfaces.empty() ? 1 : static_cast<int64_t>(interfaces.size());
  auto n = static_cast<int64_t>(saved->devices.is_object() ? saved->devices.size() : 0);
  json::Json subnet = interfaces.empty() ? json::Json(nullptr) : json::Json(interfaces.front().Network);
  setProgress(JobState::Completed,
              progressRecord(subnet, total, total, n, n, 100, secondsSince(start), "Scan completed"), std::nullopt);
}

}  // namespace kavro::tuya
