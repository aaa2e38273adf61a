#include "cmd/failover_runner.h"

#include <mutex>

#include "core/loop.h"
#include "core/turns.h"

namespace kavro::cmd {

namespace {

constexpr Duration kUCIConfigTimeout = std::chrono::seconds(10);

logger::Logger loggerOf(const FailoverRunnerOptions& opts) { return opts.Log ? *opts.Log : logger::Default(); }

// The configuration keys over the defaults, with the minimums.
failover::Config fromKeys(const config::Store& keys) {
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

}  // namespace

void loadFailoverConfig(const Ctx& ctx, const FailoverRunnerOptions& opts, std::function<void(failover::Config)> done) {
  TimeSource& time = opts.Time ? *opts.Time : SystemTime();
  std::shared_ptr<const failover::System> sys =
      opts.Sys ? opts.Sys : std::make_shared<const failover::System>(failover::DefaultSystem());
  auto [uciCtx, release] = WithTimeout(ctx, kUCIConfigTimeout, time);
  const config::Store* keys = opts.Keys ? opts.Keys : &config::Global();
  // The read is loop work; uci's answer comes back on the loop (or inside the call, which is the
  // loop too).
  loop::Post([uciCtx = uciCtx, release = release, sys, keys, log = loggerOf(opts), done = std::move(done)] {
    failover::LoadConfig(uciCtx, *sys, [release, keys, log, done](Result<failover::Config> loaded) {
      release();
      if (loaded) return done(*loaded);
      log.Warn("Falling back to CLI failover configuration", {{"component", "failover"}, {"error", loaded.error()}});
      done(fromKeys(*keys));
    });
  });
}

namespace {

// One engine's run. The engine's end callback holds the last part alone, never the runner.
struct Run {
  std::shared_ptr<failover::Engine> engine;
  CancelFn cancel;
  struct End {
    // Loop only.
    bool ended = false;
    std::function<void()> then;  // a stop waiting for the end
  };
  std::shared_ptr<End> end = std::make_shared<End>();
};

}  // namespace

// What the runner's turns work on; they hold it, so that a runner may go while they finish.
struct failoverRunner::State {
  Ctx life;  // the runner's: a child of the parent, ended by the destructor
  CancelFn end_life;
  FailoverRunnerOptions opts;
  Turns turns;

  mutable std::mutex mu;  // guards the two below
  std::shared_ptr<Run> running;
  bool closed = false;

  // Loop only: stops the running engine, if any; then runs once nothing of it runs.
  void stopEngine(std::function<void()> then) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard l(mu);
      run = std::move(running);
    }
    if (!run) return then();
    run->cancel();
    if (run->end->ended) return then();
    run->end->then = std::move(then);
  }

  // Loop only: the reload's steps once the configuration is read.
  void replace(const std::shared_ptr<State>& self, const std::string& reason, const failover::Config& cfg,
               std::function<void()> over) {
    stopEngine([self, reason, cfg, over = std::move(over)] {
      std::unique_lock l(self->mu);
      if (self->closed) {
        l.unlock();
        return over();
      }
      logger::Logger log = loggerOf(self->opts);
      if (!cfg.Enabled) {
        l.unlock();
        log.Info(reason, {{"component", "failover"}, {"enabled", false}});
        return over();
      }
      auto run = std::make_shared<Run>();
      Ctx ctx;
      std::tie(ctx, run->cancel) = WithCancel(self->life);
      run->engine = failover::NewEngine(&log, cfg, failover::EngineOptions{self->opts.Time, self->opts.Sys});
      self->running = run;
      l.unlock();
      log.Info(reason, {{"component", "failover"},
                        {"enabled", true},
                        {"check_interval", cfg.CheckInterval},
                        {"down_threshold", cfg.DownThreshold},
                        {"up_threshold", cfg.UpThreshold},
                        {"startup_delay", cfg.StartupDelay},
                        {"safety_reboot_enabled", cfg.SafetyRebootEnabled}});
      run->engine->Run(ctx, [log, end = run->end](Error err) {
        if (err && !err.Is(ErrCanceled()))
          log.Error("Failover engine exited", {{"component", "failover"}, {"error", err}});
        end->ended = true;
        if (auto then = std::move(end->then)) then();
      });
      over();
    });
  }
};

failoverRunner::failoverRunner(Ctx parent, FailoverRunnerOptions opts) : s_(std::make_shared<State>()) {
  std::tie(s_->life, s_->end_life) = WithCancel(parent);
  s_->opts = std::move(opts);
  if (!s_->opts.Sys) s_->opts.Sys = std::make_shared<const failover::System>(failover::DefaultSystem());
}

failoverRunner::~failoverRunner() {
  {
    std::lock_guard l(s_->mu);
    s_->closed = true;
  }
  // Ends the running engine and a configuration read in progress; a stop waiting for the
  // engine still hears of its end.
  s_->end_life();
}

std::shared_ptr<failover::Engine> failoverRunner::engine() const {
  std::lock_guard l(s_->mu);
  return s_->running ? s_->running->engine : nullptr;
}

void failoverRunner::Reload(const std::string& reason, std::function<void(Error)> done) {
  s_->turns.Take([s = s_, reason, done = std::move(done)](Turns::Next next) {
    loadFailoverConfig(s->life, s->opts, [s, reason, done, next](failover::Config cfg) {
      s->replace(s, reason, cfg, [done, next] {
        next();
        done(Error());
      });
    });
  });
}

void failoverRunner::Stop(std::function<void()> done) {
  s_->turns.Take([s = s_, done = std::move(done)](Turns::Next next) {
    loop::Post([s, done, next] {
      s->stopEngine([done, next] {
        next();
        done();
      });
    });
  });
}

}  // namespace kavro::cmd
