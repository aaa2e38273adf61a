#include "cmd/failover_runner.h"

#include <future>

#include "core/loop.h"

namespace kavro::cmd {

namespace {

constexpr Duration kUCIConfigTimeout = std::chrono::seconds(10);

}  // namespace

failover::Config loadFailoverConfig(const Ctx& ctx, const FailoverRunnerOptions& opts) {
  TimeSource& time = opts.Time ? *opts.Time : SystemTime();
  std::shared_ptr<const failover::System> sys =
      opts.Sys ? opts.Sys : std::make_shared<const failover::System>(failover::DefaultSystem());
  auto [uciCtx, release] = WithTimeout(ctx, kUCIConfigTimeout, time);
  // The read runs on the loop; this caller (start-up, a reload) already waits for the engine
  // it replaces, so it waits for the read too, never on the loop itself.
  auto reported = std::make_shared<std::promise<Result<failover::Config>>>();
  auto read = reported->get_future();
  loop::Post([uciCtx = uciCtx, sys, reported] {
    failover::LoadConfig(uciCtx, *sys, [reported](Result<failover::Config> r) { reported->set_value(std::move(r)); });
  });
  auto loaded = read.get();
  release();
  if (loaded) return *loaded;

  logger::Logger log = opts.Log ? *opts.Log : logger::Default();
  log.Warn("Falling back to CLI failover configuration", {{"component", "failover"}, {"error", loaded.error()}});
  const config::Store& keys = opts.Keys ? *opts.Keys : config::Global();
  failover::Config cfg = failover::DefaultConfig();
  cfg.Enabled = keys.GetBool("failover.enabled");
  cfg.CheckInterval = failover::secondsOr(keys.GetInt("failover.check_interval"), cfg.CheckInterval);
  cfg.PingTimeout = failover::secondsOr(keys.GetInt("failover.ping_timeout"), cfg.PingTimeout);
  cfg.PingCount = keys.GetInt("failover.ping_count");
  cfg.DownThreshold = keys.GetInt("failover.down_threshold");
  cfg.UpThreshold = keys.GetInt("failover.up_threshold");
  cfg.StartupDelay = failover::secondsOr(keys.GetInt("failover.startup_delay"), cfg.StartupDelay);
  if (auto targets = keys.GetStringList("failover.ping_targets"); !targets.empty()) cfg.PingTargets = targets;
  cfg.SafetyRebootEnabled = keys.GetBool("safety_reboot.enabled");
  cfg.OfflineThreshold = failover::secondsOr(keys.GetInt("safety_reboot.offline_threshold"), cfg.OfflineThreshold);
  cfg.RebootCooldown = failover::secondsOr(keys.GetInt("safety_reboot.cooldown"), cfg.RebootCooldown);
  if (std::string script = keys.GetString("failover.user_script"); !script.empty()) cfg.UserScriptPath = script;
  // The same floors as the UCI path: a ping count of 0 would fail every check and remove every
  // route, a threshold of 0 would keep a WAN from ever coming back.
  failover::ApplyMinimums(cfg);
  return cfg;
}

failoverRunner::failoverRunner(Ctx parent, FailoverRunnerOptions opts)
    : parent_(std::move(parent)), opts_(std::move(opts)) {
  if (!opts_.Sys) opts_.Sys = std::make_shared<const failover::System>(failover::DefaultSystem());
}

failoverRunner::~failoverRunner() { Stop(); }

logger::Logger failoverRunner::log() const { return opts_.Log ? *opts_.Log : logger::Default(); }

std::shared_ptr<failover::Engine> failoverRunner::engine() const {
  std::lock_guard lk(mu_);
  return engine_;
}

Error failoverRunner::Reload(const std::string& reason) {
  std::lock_guard op(op_);
  failover::Config cfg = loadFailoverConfig(parent_, opts_);
  stopLocked();
  logger::Logger log = this->log();
  if (!cfg.Enabled) {
    log.Info(reason, {{"component", "failover"}, {"enabled", false}});
    return {};
  }
  auto [ctx, cancel] = WithCancel(parent_);
  auto engine = failover::NewEngine(&log, cfg, failover::EngineOptions{opts_.Time, opts_.Sys});
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lk(mu_);
    engine_ = engine;
    cancel_ = cancel;
    done_ = done;
  }
  log.Info(reason, {{"component", "failover"},
                    {"enabled", true},
                    {"check_interval", cfg.CheckInterval},
                    {"down_threshold", cfg.DownThreshold},
                    {"up_threshold", cfg.UpThreshold},
                    {"startup_delay", cfg.StartupDelay},
                    {"safety_reboot_enabled", cfg.SafetyRebootEnabled}});
  engine->Run(ctx, [log, done](Error err) {
    if (err && !err.Is(ErrCanceled()))
      log.Error("Failover engine exited", {{"component", "failover"}, {"error", err}});
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  return {};
}

void failoverRunner::Stop() {
  std::lock_guard op(op_);
  stopLocked();
}

void failoverRunner::stopLocked() {
  CancelFn cancel;
  std::shared_ptr<Done> done;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(cancel_);
    done = std::move(done_);
    engine_.reset();
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  if (done) {
    std::unique_lock lk(done->mu);
    done->cv.wait(lk, [&] { return done->done; });
  }
}

}  // namespace kavro::cmd
