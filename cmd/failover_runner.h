// The owner of the failover engine for the agent's life: start-up runs it, every SIGHUP reloads
// it with the configuration read anew, shutdown stops it. The configuration comes from the UCI
// package "kavro-agent" when uci can show it, else from the agent's own configuration keys
// ("failover.*" and "safety_reboot.*").
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "failover/config.h"
#include "failover/engine.h"
#include "failover/system.h"
#include "logger/logger.h"

namespace kavro::cmd {

struct FailoverRunnerOptions {
  // The engine's clock; null for the system's.
  TimeSource* Time = nullptr;
  // The router's commands and files; null for the real ones.
  std::shared_ptr<const failover::System> Sys;
  // The configuration keys of the fallback; null for the process-wide store.
  const config::Store* Keys = nullptr;
  // Where the runner and its engines log; null for the default logger at the time of the call.
  const logger::Logger* Log = nullptr;
};

// The configuration the engine runs with: UCI's (with a 10 s limit on reading it), or, when
// uci fails, the configuration keys over the defaults, logged as a warning. Both paths apply the
// same minimums. Waits for the read: never on the loop.
failover::Config loadFailoverConfig(const Ctx& ctx, const FailoverRunnerOptions& opts);

class failoverRunner {
 public:
  // parent: the agent's run context; every engine runs under it.
  explicit failoverRunner(Ctx parent, FailoverRunnerOptions opts = {});
  ~failoverRunner();
  failoverRunner(const failoverRunner&) = delete;
  failoverRunner& operator=(const failoverRunner&) = delete;

  // Reads the configuration, stops the running engine and waits until it has ended, then
  // starts a new one when failover is enabled; reason is the message of the INFO line. The
  // error is always empty. Never call it on the loop: it waits for the engine.
  Error Reload(const std::string& reason);
  // Stops the running engine and returns once nothing of it runs; a second call returns at
  // once. Never on the loop.
  void Stop();

  // The running engine, if any.
  std::shared_ptr<failover::Engine> engine() const;

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  void stopLocked();
  logger::Logger log() const;

  Ctx parent_;
  FailoverRunnerOptions opts_;
  // Start-up, the SIGHUP reloads and shutdown each run whole, one after the other.
  std::mutex op_;
  // Guards the three below: all set while an engine runs, all clear otherwise.
  mutable std::mutex mu_;
  std::shared_ptr<failover::Engine> engine_;
  CancelFn cancel_;
  std::shared_ptr<Done> done_;
};

}  // namespace kavro::cmd
