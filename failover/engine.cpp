#include "failover/engine.h"

#include <ctime>

#include "core/fs.h"
#include "core/loop.h"
#include "failover/bandwidth.h"
#include "failover/connectivity.h"
#include "failover/userscript.h"

namespace kavro::failover {

namespace {

constexpr const char* kModeLowBandwidthOnly = "low-bandwidth-only";
constexpr const char* kModeNormal = "normal";

std::chrono::seconds nearestSecond(Duration d) { return std::chrono::round<std::chrono::seconds>(d); }

int64_t unixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

int localYear(WallClock::time_point t) {
  std::time_t tt = WallClock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

bool ntpSynced(WallClock::time_point wall) { return localYear(wall) >= 2024; }

std::shared_ptr<Engine> NewEngine(const logger::Logger* log, Config cfg, EngineOptions opts) {
  std::shared_ptr<Engine> e(new Engine());
  e->cfg_ = std::move(cfg);
  e->sys_ = opts.Sys ? std::move(opts.Sys) : std::make_shared<const System>(DefaultSystem());
  e->time_ = opts.Time ? opts.Time : &SystemTime();
  e->log_ = (log ? *log : logger::Default()).With({{"component", "failover"}});
  return e;
}

Engine::~Engine() = default;

// ---- views ----------------------------------------------------------------------------------

std::vector<WANInterface> Engine::Interfaces() const {
  std::lock_guard l(viewMu_);
  return viewIfaces_;
}

std::map<std::string, bool> Engine::OnlineSet() const {
  std::lock_guard l(viewMu_);
  return viewOnline_;
}

void Engine::publish() {
  std::lock_guard l(viewMu_);
  viewIfaces_ = ifaces_;
  viewOnline_ = onlineSet_;
}

bool Engine::Quiet() const { return quiet_.load(); }

void Engine::noteQuiet() {
  bool quiet = !busy_ && pending_ == 0 && events_.Size() == 0 && events_.Waiting() == 0 && !tickPending_;
  for (const auto& c : checkers_) quiet = quiet && !c->Checking();
  quiet_.store(quiet);
}

// ---- life -----------------------------------------------------------------------------------

template <class T>
void Engine::offLoop(std::function<T()> work, std::function<void(T)> then) {
  ++pending_;
  std::function<void()> step = [self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
    T result = work();
    loop::Post([self = std::move(self), then = std::move(then), result = std::move(result)]() mutable {
      --self->pending_;
      if (!self->finished_) then(std::move(result));
      self->noteQuiet();
    });
  };
  // Steps take the pool's time-critical lane: a route repair never waits behind a backup or a
  // download. With no pool thread to be had the step runs here: slower for the loop, but the
  // engine goes on and can still finish.
  if (!loop::Urgent(step)) step();
}

template <class... A>
std::function<void(A...)> Engine::resume(std::function<void(std::type_identity_t<A>...)> then) {
  ++pending_;
  return [self = shared_from_this(), then = std::move(then)](A... args) {
    --self->pending_;
    if (!self->finished_) then(std::move(args)...);
    self->noteQuiet();
  };
}

void Engine::updateDNS(const Ctx& ctx, const std::vector<WANInterface>& online, std::function<void(Error)> done) {
  offLoop<Result<bool>>([this, online] { return writeDNSFile(online, *sys_); },
                        [this, ctx, done = std::move(done)](Result<bool> written) {
                          if (!written) return done(written.error());
                          if (!*written) return done({});
                          reloadDNS(ctx, *sys_, resume<Error>(done));
                        });
}

void Engine::Run(const Ctx& ctx, std::function<void(Error)> exited) {
  // Busy from here: the start is in flight until begin has run and said otherwise.
  quiet_.store(false);
  loop::Post([self = shared_from_this(), ctx, exited = std::move(exited)]() mutable {
    self->begin(ctx, std::move(exited));
  });
}

void Engine::begin(const Ctx& parent, std::function<void(Error)> exited) {
  self_ = shared_from_this();
  exited_ = std::move(exited);
  std::tie(ctx_, cancel_) = WithCancel(parent);
  events_.SetOnReady([this] { pump(); });
  phase_ = Phase::Discovering;
  // The callback may run on the thread that ends the context: the stop itself is loop work.
  doneReg_ = ctx_->OnDone([weak = weak_from_this()] {
    loop::Post([weak] {
      if (auto self = weak.lock()) self->stop();
    });
  });

  using Remembered = std::map<std::string, RemovedRoute>;
  offLoop<std::shared_ptr<Remembered>>(
      [this] {
        auto remembered = std::make_shared<Remembered>();
        for (const auto& [name, st] : loadState(true).Interfaces)
          if (st.Removed) (*remembered)[name] = *st.Removed;
        return remembered;
      },
      [this](std::shared_ptr<Remembered> remembered) {
        DiscoverWANInterfaces(ctx_, cfg_, *sys_, *remembered,
                              resume<Result<std::vector<WANInterface>>>(
                                  [this, remembered](Result<std::vector<WANInterface>> wans) {
                                    discovered(std::move(wans), *remembered);
                                  }));
      });
  noteQuiet();
}

void Engine::discovered(Result<std::vector<WANInterface>> wans,
                        const std::map<std::string, RemovedRoute>& remembered) {
  if (!wans) return finish(wans.error());
  if (stopping_) return finish({});
  ifaces_ = std::move(*wans);
  onlineSet_.clear();
  for (const auto& w : ifaces_) {
    onlineSet_[w.Name] = w.RoutePresent;
    // A route still missing stays remembered until it is back.
    if (auto r = remembered.find(w.Name); r != remembered.end() && !w.RoutePresent) removed_[w.Name] = r->second;
    checkers_.push_back(NewHealthChecker(&events_, w, cfg_, *time_, sys_->pingTarget));
  }
  publish();
  log_.Info("Failover engine starting", {{"interfaces", ifaces_.size()},
                                         {"check_interval", cfg_.CheckInterval},
                                         {"down_threshold", cfg_.DownThreshold},
                                         {"up_threshold", cfg_.UpThreshold},
                                         {"startup_delay", cfg_.StartupDelay},
                                         {"safety_reboot_enabled", cfg_.SafetyRebootEnabled}});
  phase_ = Phase::Starting;

  auto online = onlineInterfaces();
  auto lowBandwidth = lowBandwidthChange();
  offLoop<bool>(
      [this, online, onlineSet = onlineSet_, removed = removed_] {
        // The state file's directory holds the agent's token too; on a fresh router it may be
        // missing.
        if (Error e = sys_->mkdirAll(fs::Dir(kStateFile), 0755))
          log_.Warn("Failed to create failover state directory", {{"error", e}});
        refreshStateFile(onlineSet, removed);
        updateConnectivityRestored();
        for (const auto& w : online)
          log_.Info("Interface connected at startup", {{"interface", w.Name}, {"device", w.Device}});
        return true;
      },
      [this, online, lowBandwidth](bool) {
        updateDNS(ctx_, online, [this, lowBandwidth](Error e) {
          if (e) log_.Warn("Failed to update DNS at startup", {{"error", e}});
          if (!lowBandwidth) return started();
          // The mode's commands finish even while the engine is being stopped.
          applyLowBandwidthMode(Background(), cfg_.LowBandwidth, *lowBandwidth, *sys_,
                                resume<Error>([this, lowBandwidth](Error e) {
                                  lowBandwidthApplied(*lowBandwidth, e);
                                  started();
                                }));
        });
      });
}

void Engine::started() {
  if (stopping_) {
    // Without a start-up delay the engine goes on to monitoring, which ends as soon as it sees
    // the engine stopped: an engine stopped during its start-up steps says it stopped.
    if (cfg_.StartupDelay <= Duration::zero()) log_.Info("Failover engine stopped");
    return finish({});
  }
  if (cfg_.StartupDelay > Duration::zero()) {
    phase_ = Phase::Waiting;
    delayTimer_ = time_->NewTimer();
    delayTimer_->ArmAfter(cfg_.StartupDelay, [this] { startMonitoring(); });
    return;
  }
  startMonitoring();
}

void Engine::startMonitoring() {
  if (stopping_ || finished_) return;
  phase_ = Phase::Monitoring;
  for (const auto& c : checkers_) {
    c->SetOnQuiet([this] { maybeFinish(); });
    c->SetOnCheck([this] { noteQuiet(); });
    c->Run(ctx_);
  }
  tickTimer_ = time_->NewTimer();
  nextTick_ = time_->Now() + cfg_.CheckInterval;
  tickTimer_->Arm(nextTick_, [this] { tick(); });
}

void Engine::tick() {
  if (stopping_ || finished_) return;
  nextTick_ += cfg_.CheckInterval;
  if (Clock::time_point now = time_->Now(); nextTick_ <= now) nextTick_ = now + cfg_.CheckInterval;
  tickTimer_->Arm(nextTick_, [this] { tick(); });
  // One tick waits at most; more while a step runs are dropped.
  tickPending_ = true;
  pump();
}

void Engine::pump() {
  pumpOnce();
  noteQuiet();
}

void Engine::pumpOnce() {
  if (busy_ || stopping_ || finished_) return;
  if (auto ev = events_.Receive()) {
    busy_ = true;
    handleEvent(*ev, [this] { stepDone(); });
    return;
  }
  if (tickPending_) {
    tickPending_ = false;
    busy_ = true;
    evaluateSafetyReboot([this] { stepDone(); });
  }
}

void Engine::stepDone() {
  busy_ = false;
  if (stopping_) return maybeFinish();
  pump();
}

void Engine::stop() {
  if (stopping_ || finished_) return;
  stopping_ = true;
  if (delayTimer_) delayTimer_->Cancel();
  if (tickTimer_) tickTimer_->Cancel();
  tickPending_ = false;
  for (const auto& c : checkers_) c->Stop();
  events_.Close();
  maybeFinish();
  noteQuiet();
}

void Engine::maybeFinish() {
  if (!stopping_ || finished_ || busy_ || pending_ > 0) return;
  for (const auto& c : checkers_)
    if (c->Checking()) return;
  if (phase_ == Phase::Monitoring) log_.Info("Failover engine stopped");
  finish({});
}

void Engine::finish(Error err) {
  if (finished_) return;
  finished_ = true;
  stopping_ = true;
  if (delayTimer_) delayTimer_->Cancel();
  if (tickTimer_) tickTimer_->Cancel();
  for (const auto& c : checkers_) c->Stop();
  events_.Close();
  ctx_->Unregister(doneReg_);
  cancel_();
  // Released last: the caller's step still holds a reference.
  auto self = std::move(self_);
  noteQuiet();
  if (auto exited = std::move(exited_)) exited(err);
}

// ---- events ---------------------------------------------------------------------------------

const WANInterface* Engine::findInterface(const std::string& name) const {
  for (const auto& w : ifaces_)
    if (w.Name == name) return &w;
  return nullptr;
}

std::vector<WANInterface> Engine::onlineInterfaces() const {
  std::vector<WANInterface> out;
  for (const auto& w : ifaces_) {
    auto it = onlineSet_.find(w.Name);
    if (it != onlineSet_.end() && it->second) out.push_back(w);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WANInterface& a, const WANInterface& b) { return a.Metric < b.Metric; });
  return out;
}

bool Engine::onlyLowBandwidthOnline() const { return lowBandwidthOnly(onlineInterfaces()); }

std::optional<bool> Engine::lowBandwidthChange() const {
  bool active = onlyLowBandwidthOnline();
  if (prevLowBW_ && *prevLowBW_ == active) return std::nullopt;
  return active;
}

void Engine::lowBandwidthApplied(bool active, const Error& err) {
  if (err) {
    // The mode stays as it was, so the next evaluation tries again.
    log_.Warn("Failed to apply low-bandwidth mode", {{"active", active}, {"error", err}});
    return;
  }
  prevLowBW_ = active;
  log_.Info(active ? "low-bandwidth mode activated" : "low-bandwidth mode deactivated");
}

void Engine::handleEvent(const Event& ev, std::function<void()> done) {
  log_.Info("Failover event", {{"event", ev.Type}, {"interface", ev.Interface}, {"device", ev.Device}});
  const WANInterface* found = findInterface(ev.Interface);
  if (!found) {
    log_.Warn("Ignoring event for unknown interface", {{"event", ev.Type}, {"interface", ev.Interface}});
    return done();
  }
  EventStep step;
  step.ev = ev;
  step.wan = *found;
  const WANInterface& wan = step.wan;
  if (ev.Type == kEventConnected) {
    onlineSet_[wan.Name] = true;
    publish();
    step.route = EventStep::Route::Add;
  } else if (ev.Type == kEventConnecting) {
    log_.Info("Interface recovering", {{"interface", wan.Name}, {"device", wan.Device}});
  } else if (ev.Type == kEventDisconnected) {
    onlineSet_[wan.Name] = false;
    publish();
    step.route = EventStep::Route::Remove;
  } else if (ev.Type == kEventDisconnecting) {
    log_.Warn("Interface degrading", {{"interface", wan.Name}, {"device", wan.Device}});
  } else {
    log_.Warn("Unknown failover event", {{"event", ev.Type}, {"interface", ev.Interface}});
    return done();
  }
  step.online = onlineInterfaces();
  step.mode = onlyLowBandwidthOnline() ? kModeLowBandwidthOnly : kModeNormal;
  step.lowBandwidth = lowBandwidthChange();
  step.onlineSet = onlineSet_;
  step.removed = removed_;
  auto shared = std::make_shared<const EventStep>(std::move(step));
  auto out = std::make_shared<EventOutcome>();
  out->removed = shared->removed;
  auto rest = [this, shared, out, done = std::move(done)] { eventTail(shared, out, done); };
  const WANInterface& w = shared->wan;
  if (shared->route == EventStep::Route::Add) {
    AddDefaultRoute(ctx_, *sys_, w.Gateway, w.Device, w.Metric, resume<Error>([this, shared, out, rest](Error e) {
                      const WANInterface& wan = shared->wan;
                      if (e) {
                        log_.Warn("Failed to add default route", {{"interface", wan.Name}, {"error", e}});
                      } else {
                        out->removed.erase(wan.Name);
                      }
                      refreshConnectivity(true, shared, rest);
                    }));
    return;
  }
  if (shared->route == EventStep::Route::Remove) {
    // Only a route this engine took away is remembered (and put back after a restart): one that
    // was already gone, or whose removal failed, would track the WAN through a gateway that
    // may no longer be its own.
    RemoveDefaultRoute(ctx_, *sys_, w.Gateway, w.Device, w.Metric,
                       resume<Error, bool>([this, shared, out, rest](Error e, bool deleted) {
                         const WANInterface& wan = shared->wan;
                         if (e) log_.Warn("Failed to remove default route", {{"interface", wan.Name}, {"error", e}});
                         if (deleted) out->removed[wan.Name] = RemovedRoute{wan.Gateway, wan.Device, wan.Metric};
                         refreshConnectivity(false, shared, rest);
                       }));
    return;
  }
  rest();
}

void Engine::eventTail(std::shared_ptr<const EventStep> step, std::shared_ptr<EventOutcome> out,
                       std::function<void()> done) {
  auto save = [this, step, out, done](Error lowBandwidth) {
    out->lowBandwidth = lowBandwidth;
    offLoop<bool>(
        [this, step, out] {
          refreshStateFile(step->onlineSet, out->removed);
          return true;
        },
        [this, step, out, done](bool) {
          removed_ = std::move(out->removed);
          if (step->lowBandwidth) lowBandwidthApplied(*step->lowBandwidth, out->lowBandwidth);
          if (stopping_) return done();
          evaluateSafetyReboot(done);
        });
  };
  // The hook's status and mode are read on the pool; the script then runs on its own.
  offLoop<bool>(
      [this, step] {
        runUserScript(step->ev.Type, step->ev.Interface, step->ev.Device);
        return true;
      },
      [this, step, save](bool) {
        if (!step->lowBandwidth) return save({});
        applyLowBandwidthMode(Background(), cfg_.LowBandwidth, *step->lowBandwidth, *sys_, resume<Error>(save));
      });
}

void Engine::refreshConnectivity(bool connected, std::shared_ptr<const EventStep> step, std::function<void()> next) {
  FlushConntrack(ctx_, *sys_, resume<Error>([this, connected, step, next](Error e) {
                   const WANInterface& wan = step->wan;
                   if (e) {
                     log_.Warn("Failed to flush conntrack", {{"interface", wan.Name}, {"error", e}});
                   } else {
                     log_.Info("Conntrack state changed", {{"interface", wan.Name}, {"event", boolToState(connected)}});
                   }
                   updateDNS(ctx_, step->online, [this, connected, step, next](Error e) {
                     const WANInterface& wan = step->wan;
                     if (e) {
                       log_.Warn("Failed to update DNS", {{"interface", wan.Name}, {"error", e}});
                     } else {
                       log_.Info("DNS state changed", {{"interface", wan.Name}, {"event", boolToState(connected)}});
                     }
                     auto last = [this, step, next] {
                       log_.Info("Route state changed", {{"mode", step->mode}});
                       next();
                     };
                     if (!connected) return last();
                     offLoop<bool>(
                         [this] {
                           updateConnectivityRestored();
                           return true;
                         },
                         [last](bool) { last(); });
                   });
                 }));
}

void Engine::runUserScript(const std::string& type, const std::string& iface, const std::string& device) const {
  // Called in a pool step of the event: only the hook's status and mode are read here, the
  // script runs on its own, so hooks of successive events are not serialised and may outlive
  // the engine (the end report holds nothing of it).
  RunUserScript(Background(), type, iface, device, cfg_.UserScriptPath, *sys_, *time_,
                [log = log_, path = cfg_.UserScriptPath, type, iface](Error e) {
                  if (e)
                    log.Warn("User script failed",
                             {{"script", path}, {"action", type}, {"interface", iface}, {"error", e}});
                });
}

// ---- safety reboot --------------------------------------------------------------------------

bool Engine::shouldLogEligibility() {
  Clock::time_point now = time_->Now();
  if (lastEligibilityLog_ && now - *lastEligibilityLog_ < kEligibilityLogThrottle) return false;
  lastEligibilityLog_ = now;
  return true;
}

void Engine::evaluateSafetyReboot(std::function<void()> done) {
  if (!cfg_.SafetyRebootEnabled) return done();
  // Nothing tracked is not "every WAN offline": a router whose WANs carry no metric would
  // otherwise reboot after every cooldown.
  if (ifaces_.empty()) {
    if (!disarmedLogged_) {
      disarmedLogged_ = true;
      log_.Warn("No WAN interfaces tracked; safety reboot disarmed");
    }
    return done();
  }
  size_t up = 0;
  for (const auto& [name, online] : onlineSet_) up += online ? 1 : 0;
  Clock::time_point now = time_->Now();
  if (up > 0) {
    if (downSince_)
      log_.Info("Connectivity restored, resetting down timer", {{"was_offline_for", nearestSecond(now - *downSince_)}});
    downSince_.reset();
    lastEligibilityLog_.reset();
    if (restoredOnDisk_) return done();
    offLoop<bool>(
        [this] {
          updateConnectivityRestored();
          return true;
        },
        [done = std::move(done)](bool) { done(); });
    return;
  }
  if (!downSince_) {
    downSince_ = now;
    log_.Warn("All tracked interfaces offline, starting down timer", {{"threshold", cfg_.OfflineThreshold}});
    return done();
  }
  Duration offline = now - *downSince_;
  if (offline < cfg_.OfflineThreshold) return done();
  WallClock::time_point wall = time_->WallNow();
  if (!ntpSynced(wall)) {
    if (shouldLogEligibility())
      log_.Warn("System clock not synced (NTP), deferring reboot eligibility check",
                {{"year", localYear(wall)}, {"offline_for", nearestSecond(offline)}});
    return done();
  }
  offLoop<std::shared_ptr<LoadedState>>(
      [this] { return std::make_shared<LoadedState>(loadState()); },
      [this, offline, done = std::move(done)](std::shared_ptr<LoadedState> st) mutable {
        // A stop that came while the state was read: no record and no reboot.
        if (stopping_ || ctx_->Done()) return done();
        int64_t nowUnix = unixSeconds(time_->WallNow());
        if (!st->ConnRestored) {
          if (shouldLogEligibility())
            log_.Warn("Reboot blocked: connectivity never restored since last safety reboot",
                      {{"offline_for", nearestSecond(offline)}, {"last_reboot_ts", st->LastReboot}});
          return done();
        }
        Duration elapsed = std::chrono::seconds(nowUnix - st->LastReboot);
        if (st->LastReboot > 0 && elapsed < cfg_.RebootCooldown) {
          if (shouldLogEligibility())
            log_.Warn("Reboot blocked: cooldown not met", {{"offline_for", nearestSecond(offline)},
                                                           {"cooldown_remaining", nearestSecond(cfg_.RebootCooldown - elapsed)}});
          return done();
        }
        log_.Error("SAFETY REBOOT TRIGGERED - all interfaces offline beyond threshold",
                   {{"offline_for", nearestSecond(offline)}, {"last_reboot_ts", st->LastReboot}});
        using Interfaces = std::map<std::string, persistentIfaceState>;
        offLoop<std::shared_ptr<const Interfaces>>(
            [this, nowUnix, onlineSet = onlineSet_, removed = removed_, ctx = ctx_]()
                -> std::shared_ptr<const Interfaces> {
              // No reboot without the record of it: the next start must see the cooldown.
              if (ctx->Done()) return nullptr;
              auto interfaces = std::make_shared<const Interfaces>(currentInterfaceStates(onlineSet, removed));
              if (Error e = saveState(nowUnix, false, *interfaces)) {
                log_.Error("Failed to persist reboot state, aborting reboot", {{"error", e}});
                return nullptr;
              }
              restoredOnDisk_ = false;
              return interfaces;
            },
            [this, st, done](std::shared_ptr<const Interfaces> recorded) {
              if (!recorded) return done();
              // And no record without the reboot: a stop before the command is issued takes the
              // record back, or the next engine would wait out a cooldown for nothing.
              if (ctx_->Done()) {
                return offLoop<bool>(
                    [this, st, recorded] {
                      if (Error e = saveState(st->LastReboot, st->ConnRestored, *recorded))
                        log_.Warn("Failed to persist failover state", {{"error", e}});
                      return true;
                    },
                    [done](bool) { done(); });
              }
              // Issued: the record stays whatever the command says, so that a reboot that
              // keeps failing is tried once per cooldown, not at every tick.
              sys_->rebootSystem(ctx_, resume<Error>([this, done](Error e) {
                                   if (e) log_.Error("Reboot command failed", {{"error", e}});
                                   done();
                                 }));
            });
      });
}

// ---- the state file -------------------------------------------------------------------------

Engine::LoadedState Engine::loadState(bool quiet) const {
  LoadedState defaults;
  auto data = sys_->readFile(kStateFile);
  if (!data) {
    if (!quiet && !fs::IsNotExist(data.error()))
      log_.Warn("Failed to read failover state file, using defaults", {{"error", data.error()}});
    return defaults;
  }
  auto st = decodeState(*data);
  if (!st) {
    if (!quiet) log_.Warn("Failed to parse failover state file, using defaults", {{"error", st.error()}});
    return defaults;
  }
  return LoadedState{st->LastRebootTS, st->ConnRestored, std::move(st->Interfaces), true};
}

Error Engine::saveState(int64_t lastReboot, bool connRestored,
                        const std::map<std::string, persistentIfaceState>& interfaces) const {
  persistentState st{lastReboot, connRestored, interfaces};
  if (Error e = sys_->writeStateFile(kStateTempFile, encodeState(st), 0644)) return e;
  return sys_->renameFile(kStateTempFile, kStateFile);
}

std::map<std::string, persistentIfaceState> Engine::currentInterfaceStates(
    const std::map<std::string, bool>& onlineSet, const std::map<std::string, RemovedRoute>& removed) const {
  int64_t now = unixSeconds(time_->WallNow());
  std::map<std::string, persistentIfaceState> out;
  for (const auto& [name, online] : onlineSet) {
    persistentIfaceState st{online, now, std::nullopt};
    if (auto r = removed.find(name); r != removed.end()) st.Removed = r->second;
    out[name] = st;
  }
  return out;
}

void Engine::refreshStateFile(const std::map<std::string, bool>& onlineSet,
                              const std::map<std::string, RemovedRoute>& removed) const {
  LoadedState st = loadState();
  if (Error e = saveState(st.LastReboot, st.ConnRestored, currentInterfaceStates(onlineSet, removed)))
    log_.Warn("Failed to persist failover state", {{"error", e}});
}

void Engine::updateConnectivityRestored() const {
  if (restoredOnDisk_) return;
  LoadedState st = loadState();
  if (st.ConnRestored) {
    // Defaults are read again next time: the file may be readable then.
    restoredOnDisk_ = st.FromFile;
    return;
  }
  if (Error e = saveState(st.LastReboot, true, st.Interfaces)) {
    log_.Warn("Failed to save connectivity-restored state", {{"error", e}});
    return;
  }
  restoredOnDisk_ = true;
  log_.Info("Marked connectivity as restored in failover state");
}

}  // namespace kavro::failover
