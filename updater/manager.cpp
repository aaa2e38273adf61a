#include "updater/manager.h"

#include <unistd.h>

#include "core/loop.h"
#include "core/text.h"
#include "updater/version.h"

namespace kavro::updater {

namespace {

constexpr const char* kMsgQueued = "update queued; waiting for idle";
constexpr const char* kMsgUpToDate = "ignored update offer for current or older version";
constexpr const char* kMsgDownloading = "downloading update package";
constexpr const char* kMsgInstalling = "installing update package";
constexpr const char* kMsgHelperStarted = "update helper started; waiting for package install";
constexpr const char* kMsgRestarting = "restarting agent service";
constexpr const char* kMsgUpdated = "agent updated successfully";
constexpr const char* kMsgHelperSilent = "update helper did not report";
constexpr const char* kMsgNotRestarted = "agent service did not restart";
constexpr int kLogExcerptLines = 20;

bool sameOffer(const Offer& a, const Offer& b) { return a.Version == b.Version && a.URL == b.URL; }

}  // namespace

const char* eventTypeForState(std::string_view state) {
  if (state == "offered") return kEventOffered;
  if (state == "updated" || state == "up_to_date") return kEventCompleted;
  if (state == "error") return kEventError;
  return kEventState;
}

std::shared_ptr<Manager> Manager::New(Options opts) { return std::shared_ptr<Manager>(new Manager(std::move(opts))); }

Manager::Manager(Options opts)
    : opts_(std::move(opts)),
      time_(opts_.time ? *opts_.time : SystemTime()),
      log_(opts_.log ? *opts_.log : logger::Default()) {
  if (!opts_.spawn_detached) opts_.spawn_detached = defaultSpawnDetached;
  if (opts_.agent_pid.empty()) opts_.agent_pid = std::to_string(::getpid());
}

Manager::~Manager() {
  if (ctx_ && doneReg_) ctx_->Unregister(doneReg_);
  if (cancel_) cancel_();
}

std::string Manager::currentVersion() const { return opts_.current_version ? opts_.current_version() : ""; }

// ---- the ticker --------------------------------------------------------------------------------

void Manager::Start(const Ctx& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard l(mu_);
    if (ctx_ || stopped_) {
      cancel();
      return;
    }
    ctx_ = ctx;
    cancel_ = cancel;
    ticker_ = time_.NewTimer();
  }
  doneReg_ = ctx->OnDone([w = weak_from_this()] {
    if (auto self = w.lock()) self->ticker_->Cancel();
  });
  loop::Post([w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    Ctx c;
    {
      std::lock_guard l(self->mu_);
      if (self->stopped_ || self->ctx_->Done()) return;
      c = self->ctx_;
    }
    self->syncHelperStatus(c);
    self->rearm();
  });
}

void Manager::tick() {
  Ctx ctx;
  {
    std::lock_guard l(mu_);
    if (stopped_ || !ctx_ || ctx_->Done()) return;
    ctx = ctx_;
  }
  syncHelperStatus(ctx);
  maybeInstall(ctx);
  rearm();
}

// The ticker runs while there is something to watch: an offer, an install, or a status file (or
// one that could not be looked at yet). Otherwise it sleeps until the next offer, so an idle
// agent has no wake-ups of its own.
void Manager::rearm() {
  {
    std::lock_guard l(mu_);
    ticking_ = !stopped_ && (pending_ || installing_ || watchStatus_);
    if (!ticking_) return;
  }
  armTicker();
}

void Manager::wake() {
  {
    std::lock_guard l(mu_);
    if (!ticker_ || ticking_ || stopped_) return;
    ticking_ = true;
  }
  armTicker();
}

void Manager::armTicker() {
  ticker_->ArmAfter(kTickInterval, [w = weak_from_this()] {
    if (auto s = w.lock()) s->tick();
  });
}

void Manager::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  if (cancel_) cancel_();
  if (ticker_) ticker_->Cancel();
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !installing_; });
}

// ---- offers and the idle gate ------------------------------------------------------------------

void Manager::HandleMessage(const Ctx& ctx, const json::Json& message) {
  if (!message.is_object() || message.empty()) return;
  auto type = json::GetString(message, "type");
  if (!type || *type != kOfferType) return;
  auto offer = parseOffer(message);
  if (!offer) {
    log_.Warn("Ignoring invalid update offer", {{"error", offer.error()}});
    return;
  }
  std::string current = normalizeVersion(currentVersion());
  if (!current.empty() && compareVersions(offer->Version, current) <= 0) {
    publishState(ctx, "up_to_date", offer->Version, kMsgUpToDate, 100, &*offer);
    return;
  }
  {
    std::lock_guard l(mu_);
    offer->ReceivedAt = time_.WallNow();
    pending_ = *offer;
    idleSince_.reset();
  }
  publishState(ctx, "offered", offer->Version, kMsgQueued, 0, &*offer);
  maybeInstall(ctx);
  wake();
}

bool Manager::helperGone(const StatusFile& status) {
  if (auto exists = ProcessExists(status.HelperPID)) return !*exists;
  // No process id (the agent's own status before the helper's first word, or a foreign file):
  // the wall clock could jump, so the time this process has seen the status unchanged counts.
  std::string key = status.Encode();
  std::lock_guard l(mu_);
  Clock::time_point now = time_.Now();
  if (key != silentStatus_) {
    silentStatus_ = key;
    silentSince_ = now;
  }
  return now - silentSince_ >= kHelperReportLimit;
}

bool Manager::helperAtWork(const std::optional<StatusFile>& status) {
  if (!status) return false;
  if (status->Phase == kPhaseInstalling) return !helperGone(*status);
  // A failure the panel has not heard of yet: reporting it comes first (and clears the offer).
  // A restart: held until the restarted agent has reported how it ended.
  return status->Phase == kPhaseError || status->Phase == kPhaseRestarting;
}

void Manager::maybeInstall(const Ctx& ctx) {
  Offer offer;
  std::optional<Clock::time_point> idleSince;
  {
    std::lock_guard l(mu_);
    if (!pending_ || installing_ || stopped_) return;
    // This process has handed this version to a helper already: once is enough.
    if (pending_->Version == launched_) return;
    offer = *pending_;
    idleSince = idleSince_;
  }
  if (auto st = readStatus(); st.ok()) {
    if (helperAtWork(*st)) return;
    // This version was installed before and did not come up as offered: not again.
    const auto& f = *st;
    if (f && f->Phase == kPhaseSettled && normalizeVersion(f->TargetVersion) == offer.Version)
      return failOffer(ctx, f->Message, offer);
  }

  ActivitySnapshot activity = opts_.activity ? opts_.activity() : ActivitySnapshot{};
  if (!activity.Idle) {
    {
      std::lock_guard l(mu_);
      idleSince_.reset();
    }
    log_.Debug("Update waits for idle", {{"version", offer.Version}, {"reasons", text::Join(activity.Reasons, ", ")}});
    publishState(ctx, "offered", offer.Version, "waiting for idle: " + text::Join(activity.Reasons, ", "), 0, &offer);
    return;
  }
  Clock::time_point now = time_.Now();
  if (!idleSince) {
    std::lock_guard l(mu_);
    if (!idleSince_) idleSince_ = now;
    return;
  }
  // (An offer's MinIdle is at least 1 s: its parser sees to it.)
  if (now - *idleSince < offer.MinIdle) return;

  Ctx run = ctx;
  {
    std::lock_guard l(mu_);
    if (!pending_ || !sameOffer(*pending_, offer) || installing_ || stopped_) return;
    installing_ = true;
    if (ctx_) run = ctx_;
  }
  install(run, offer);
}

// ---- the install -------------------------------------------------------------------------------

void Manager::endInstall() {
  std::lock_guard l(mu_);
  installing_ = false;
  cv_.notify_all();
}

// The download holds no thread: the package is written on the loop as it arrives. What follows
// it (files, the launch) is short blocking work for the pool.
void Manager::install(const Ctx& ctx, const Offer& offer) {
  log_.Info("Installing agent update", {{"version", offer.Version}});
  publishState(ctx, "downloading", offer.Version, kMsgDownloading, 10, &offer);
  downloadPackage(ctx, offer, [self = shared_from_this(), ctx, offer](Result<std::string> pkg) {
    auto rest = [self, ctx, offer, pkg] {
      self->installPackage(ctx, offer, pkg);
      self->endInstall();
    };
    // With no pool thread to be had the rest runs here: slower for the loop, but the install
    // ends and Stop is not left waiting.
    if (!loop::Blocking(rest)) rest();
  });
}

void Manager::installPackage(const Ctx& ctx, const Offer& offer, const Result<std::string>& pkg) {
  const std::string& v = offer.Version;
  if (!pkg) return failOffer(ctx, "download failed: " + pkg.error().text(), offer);

  // From here on a failure leaves neither a status file that would claim an install nor the
  // package in RAM.
  auto abandon = [&](const std::string& message) {
    std::lock_guard report(reportMu_);
    ::unlink(opts_.status_path.c_str());
    RemoveOwnPackage(*pkg, opts_.download_dir);
    failOffer(ctx, message, offer);
  };
  publishState(ctx, "installing", v, kMsgInstalling, 70, &offer);
  StatusFile st;
  st.Phase = kPhaseInstalling;
  st.TargetVersion = v;
  st.Message = kMsgInstalling;
  st.ReportedAt = FormatRFC3339(time_.WallNow(), TimeZone::UTC, TimePrecision::Seconds);
  st.PackagePath = *pkg;
  st.LogPath = opts_.helper_log_path;
  st.AgentPID = opts_.agent_pid;
  if (Error e = writeStatus(st)) return abandon("failed to persist update status: " + e.text());
  auto script = writeHelperScript(*pkg, offer);
  if (!script) return abandon("failed to create helper script: " + script.error().text());
  if (Error e = opts_.spawn_detached(*script)) return abandon("failed to launch helper: " + e.text());
  {
    std::lock_guard l(mu_);
    launched_ = v;
    idleSince_.reset();
  }
  log_.Info("Update helper started", {{"version", v}, {"package", *pkg}});
  std::lock_guard report(reportMu_);
  publishState(ctx, "installing", v, kMsgHelperStarted, 80, &offer);
}

void Manager::failOffer(const Ctx& ctx, const std::string& message, const Offer& offer) {
  {
    std::lock_guard l(mu_);
    // A newer offer that arrived meanwhile keeps its place.
    if (pending_ && pending_->Version == offer.Version) {
      pending_.reset();
      idleSince_.reset();
    }
  }
  log_.Warn("Agent update failed", {{"version", offer.Version}, {"error", message}});
  json::OrderedJson extra = json::OrderedJson::object();
  extra["error_detail"] = message;
  publishState(ctx, "error", offer.Version, message, 0, &offer, extra);
}

void Manager::downloadPackage(const Ctx& ctx, const Offer& offer, DownloadDone done) {
  DownloadRequest req;
  req.url = offer.URL;
  req.sha256 = offer.SHA256;
  req.dir = opts_.download_dir;
  req.timeout = opts_.download_timeout;
  req.max_bytes = opts_.max_package_bytes;
  req.ca_file = opts_.ca_file;
  DownloadPackage(ctx, req, std::move(done));
}

Result<std::string> Manager::writeHelperScript(const std::string& package_path, const Offer& offer) {
  HelperValues v;
  v.status_path = opts_.status_path;
  v.package_path = package_path;
  v.target_version = offer.Version;
  v.log_path = opts_.helper_log_path;
  v.init_script = opts_.init_script;
  v.agent_pid = opts_.agent_pid;
  v.verify_seconds = offer.VerifySeconds;
  if (Error e = WriteReplacing(opts_.helper_script, HelperScript(v), 0700)) return e;
  return opts_.helper_script;
}

Error Manager::writeStatus(const StatusFile& status) { return WriteReplacing(opts_.status_path, status.Encode(), 0600); }

Result<std::optional<StatusFile>> Manager::readStatus() {
  auto raw = ReadOwnFile(opts_.status_path, kMaxStatusBytes);
  if (!raw) return raw.error();
  if (!*raw) return std::optional<StatusFile>();
  auto st = ParseStatus(**raw);
  if (!st) return st.error();
  return std::optional<StatusFile>(std::move(*st));
}

// ---- the helper's report -----------------------------------------------------------------------

void Manager::syncHelperStatus(const Ctx& ctx) {
  // An outcome sent while the link is down would be lost with the file that carries it.
  if (opts_.link_up && !opts_.link_up()) {
    std::lock_guard l(mu_);
    watchStatus_ = true;
    return;
  }
  std::lock_guard report(reportMu_);
  {
    // The status file is the running install's own until its last event is out.
    std::lock_guard l(mu_);
    if (installing_) return;
  }
  auto read = readStatus();
  {
    std::lock_guard l(mu_);
    watchStatus_ = !read || (*read && (*read)->Phase != kPhaseSettled);
  }
  if (!read) {
    log_.Debug("Unreadable update status", {{"error", read.error()}});
    return;
  }
  if (!*read) return;
  const StatusFile& s = **read;
  const std::string target = normalizeVersion(s.TargetVersion);
  json::OrderedJson extra = json::OrderedJson::object();
  extra["log_path"] = opts_.helper_log_path;

  // Once the outcome is out: the files go, and a failed offer with them.
  auto finished = [self = shared_from_this(), status = s, target](bool failed) {
    ::unlink(self->opts_.status_path.c_str());
    RemoveOwnPackage(status.PackagePath, self->opts_.download_dir);
    if (!failed) return;
    std::lock_guard l(self->mu_);
    if (self->pending_ && self->pending_->Version == target) {
      self->pending_.reset();
      self->idleSince_.reset();
    }
    self->launched_.clear();
  };
  auto failed = [&](const std::string& message, std::function<void()> then) {
    extra["error_detail"] = message;
    if (s.Phase == kPhaseError) {
      if (std::string excerpt = readLogExcerpt(opts_.helper_log_path, kLogExcerptLines); !excerpt.empty())
        extra["log_excerpt"] = excerpt;
    }
    reportOutcome(ctx, "error", s, message, 0, extra, std::move(then));
  };

  if (s.Phase == kPhaseError || (s.Phase == kPhaseInstalling && helperGone(s))) {
    return failed(s.Phase == kPhaseError ? s.Message : kMsgHelperSilent, [finished] { finished(true); });
  }
  if (s.Phase == kPhaseInstalling) {
    publishRecoveredState(ctx, "installing", s.TargetVersion, s.Message, 80, extra);
    return;
  }
  if (s.Phase != kPhaseRestarting) return;
  const std::string current = normalizeVersion(currentVersion());
  if (!s.AgentPID.empty() && s.AgentPID == opts_.agent_pid) {
    // The agent that started the helper: the restart is still to come, unless the helper has
    // ended without it.
    if (!helperGone(s)) {
      publishRecoveredState(ctx, "installing", s.TargetVersion, kMsgRestarting, 90, extra);
      return;
    }
    return failed(kMsgNotRestarted, [finished] { finished(true); });
  }
  if (!current.empty() && compareVersions(current, target) >= 0) {
    reportOutcome(ctx, "updated", s, kMsgUpdated, 100, extra, [finished] { finished(false); });
    return;
  }
  if (s.AgentPID.empty() || current.empty()) {
    // Neither the restart nor the version can be told apart: the restart is still to come.
    publishRecoveredState(ctx, "installing", s.TargetVersion, kMsgRestarting, 90, extra);
    return;
  }
  // Restarted into another version than the one offered. Reported once; the status file keeps
  // the version so that an offer of it is not installed again after every restart.
  std::string message = "installed version " + current + " does not match offered " + target;
  failed(message, [self = shared_from_this(), finished, status = s, message] {
    StatusFile settled;
    settled.Phase = kPhaseSettled;
    settled.TargetVersion = status.TargetVersion;
    settled.Message = message;
    settled.ReportedAt = FormatRFC3339(self->time_.WallNow(), TimeZone::UTC, TimePrecision::Seconds);
    finished(true);
    if (Error e = self->writeStatus(settled)) self->log_.Warn("Failed to keep the update outcome", {{"error", e}});
  });
}

void Manager::reportOutcome(const Ctx& ctx, const std::string& state, const StatusFile& status,
                            const std::string& message, int progress, const json::OrderedJson& extra,
                            std::function<void()> then) {
  {
    std::lock_guard l(mu_);
    if (outcomeInFlight_) return;
    outcomeInFlight_ = true;
  }
  auto written = [w = weak_from_this(), then = std::move(then), state](Error err) {
    auto self = w.lock();
    if (!self) return;
    if (err) {
      // Kept: the next tick (or the next link) sends it again.
      self->log_.Warn("Update outcome not delivered", {{"state", state}, {"error", err}});
    } else {
      then();
    }
    std::lock_guard l(self->mu_);
    self->outcomeInFlight_ = false;
  };
  if (publishState(ctx, state, status.TargetVersion, message, progress, nullptr, extra, std::move(written))) {
    std::lock_guard l(mu_);
    outcomeInFlight_ = false;
  }
}

bool Manager::publishRecoveredState(const Ctx& ctx, const std::string& state, const std::string& version,
                                    const std::string& message, int progress, const json::OrderedJson& extra) {
  {
    std::lock_guard l(mu_);
    if (lastStatusPhase_ == state && lastStateMsg_ == message) return true;
    lastStatusPhase_ = state;
  }
  if (publishState(ctx, state, version, message, progress, nullptr, extra)) {
    // Not delivered: the next tick tries again.
    std::lock_guard l(mu_);
    lastStatusPhase_.clear();
    return false;
  }
  return true;
}

Error Manager::publishState(const Ctx& ctx, const std::string& state, const std::string& version,
                            const std::string& message, int progress, const Offer* offer,
                            const json::OrderedJson& extra, WrittenFn written) {
  {
    std::lock_guard l(mu_);
    // An outcome (one with written) is never a repeat: each status file carries one.
    if (lastState_ == state && lastStateMsg_ == message && state != "error" && !written) return Error();
    lastState_ = state;
    lastStateMsg_ = message;
    if (state == "updated" || state == "up_to_date") {
      pending_.reset();
      idleSince_.reset();
    }
  }
  if (!opts_.publish) {
    if (written) written(Error());
    return Error();
  }
  json::OrderedJson ev = json::OrderedJson::object();
  ev["type"] = eventTypeForState(state);
  ev["status"] = state;
  ev["target_version"] = version;
  ev["current_version"] = normalizeVersion(currentVersion());
  ev["message"] = message;
  ev["progress_percent"] = progress;
  ev["reported_at"] = FormatRFC3339(time_.WallNow(), TimeZone::UTC, TimePrecision::Seconds);
  if (offer && !offer->RolloutID.empty()) ev["rollout_id"] = offer->RolloutID;
  if (offer && !offer->NotesURL.empty()) ev["notes_url"] = offer->NotesURL;
  if (extra.is_object()) {
    for (const auto& [k, v] : extra.items()) {
      if (!v.is_null()) ev[k] = v;
    }
  }
  Error err = opts_.publish(ctx, ev, written);
  if (err) {
    log_.Warn("Failed to publish update state", {{"state", state}, {"error", err}});
    // An event that did not go out is no repeat when it is tried again.
    std::lock_guard l(mu_);
    if (lastState_ == state && lastStateMsg_ == message) {
      lastState_.clear();
      lastStateMsg_.clear();
    }
  }
  return err;
}

std::optional<Offer> Manager::Pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

bool Manager::Installing() const {
  std::lock_guard l(mu_);
  return installing_;
}

bool Manager::WaitInstalled(Duration timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return !installing_; });
}

}  // namespace kavro::updater
