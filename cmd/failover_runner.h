// The owner of the failover engine for the agent's life: start-up runs it, every SIGHUP reloads
// it with the configuration read anew, shutdown stops it. The configuration comes from the UCI
// package "kavro-agent" when uci can show it, else from the agent's own configuration keys
// ("failover.*" and "safety_reboot.*").
#pragma once

#include <functional>
#include <memory>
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
// same minimums. Returns at once; done runs on the loop. The store that opts.Keys names must
// outlive done.
void loadFailoverConfig(const Ctx& ctx, const FailoverRunnerOptions& opts, std::function<void(failover::Config)> done);

class failoverRunner {
 public:
  // parent: the agent's run context; every engine runs under it.
  explicit failoverRunner(Ctx parent, FailoverRunnerOptions opts = {});
  // Cancels what runs and returns at once: an engine still running ends on its own, holding
  // nothing of the runner; reloads and stops not yet done still call their done.
  ~failoverRunner();
  failoverRunner(const failoverRunner&) = delete;
  failoverRunner& operator=(const failoverRunner&) = delete;

  // Reads the configuration, stops the running engine and waits until it has ended, then
  // starts a new one when failover is enabled; reason is the message of the INFO line. Reloads
  // and stops take turns in the order asked. done runs once, on the loop, when this reload is
  // over; its error is always empty. Returns at once, from any thread.
  void Reload(const std::string& reason, std::function<void(Error)> done);
  // Stops the running engine; done runs once, on the loop, when nothing of it runs. With no
  // engine running it only waits for its turn.
  void Stop(std::function<void()> done);

  // The running engine, if any; from any thread.
  std::shared_ptr<failover::Engine> engine() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kavro::cmd
