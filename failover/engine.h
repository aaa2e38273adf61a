// The failover engine. It discovers the WANs once when it runs, gives each a health checker,
// and then serves their events in order: a WAN that goes up gets its default route back, one
// that goes down loses it; after each change connection tracking is flushed, the DNS servers
// follow the WANs that are up, the user hook runs, the low-bandwidth mode is re-evaluated and
// the state file rewritten. A tick every check interval evaluates the safety reboot.
//
// The engine lives on the loop: its state changes there, its timers (start-up delay, tick,
// checks) read its TimeSource, and its events are served one at a time. Each event is a chain
// of steps on the loop: a router tool (ip, uci, service, conntrack, pidof, kill, the reboot) is
// started there and the chain goes on in its callback; only what blocks (the state and DNS
// files, the hook's status and mode) runs on the pool, one step at a time, its outcome coming
// back to the loop before the next step. An event's chain ends before the next event is
// taken; pings and the user hook run as asynchronous child processes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "failover/config.h"
#include "failover/health.h"
#include "failover/interfaces.h"
#include "failover/state.h"
#include "failover/system.h"
#include "logger/logger.h"

namespace kavro::failover {

// Between two safety-reboot notices while every WAN stays offline.
inline constexpr Duration kEligibilityLogThrottle = std::chrono::seconds(300);

// True when the year of wall (local time) is 2024 or later: before that the clock has not been
// set since boot, and neither offline time nor the cooldown can be trusted.
bool ntpSynced(WallClock::time_point wall);

struct EngineOptions {
  // The clock of the checks, ticks, delays and state times; null for the system's.
  TimeSource* Time = nullptr;
  // The router's commands and files; null for DefaultSystem().
  std::shared_ptr<const System> Sys;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();

  // Runs the engine under ctx, once. Returns at once (any thread but the loop's own work is
  // fine). exited runs on the loop with the discovery error, or success after ctx ended, once
  // nothing of the engine runs any more: no step, check or timer. User hooks are not waited
  // for: each is bounded by its own time-out and holds nothing of the engine.
  void Run(const Ctx& ctx, std::function<void(Error)> exited);

  const Config& config() const { return cfg_; }

  // Copies of the interfaces tracked and of which are online, as the loop last changed them;
  // from any thread, without waiting for the loop.
  std::vector<WANInterface> Interfaces() const;
  std::map<std::string, bool> OnlineSet() const;
  // Nothing in flight: no step, no tool run, no check, no queued event or tick, as the loop saw
  // it at the end of its last step for the engine; from any thread, without waiting for the loop.
  bool Quiet() const;

 private:
  friend std::shared_ptr<Engine> NewEngine(const logger::Logger* log, Config cfg, EngineOptions opts);
  Engine() = default;

  // What the state file said (the defaults when it is missing or broken).
  struct LoadedState {
    int64_t LastReboot = 0;
    bool ConnRestored = true;
    std::map<std::string, persistentIfaceState> Interfaces;
    bool FromFile = false;  // read and decoded, not the defaults
  };
  // What one event's blocking part needs, decided on the loop.
  struct EventStep {
    Event ev;
    WANInterface wan;
    enum class Route { None, Add, Remove } route = Route::None;
    std::vector<WANInterface> online;
    std::string mode;
    std::optional<bool> lowBandwidth;  // the mode to apply, when it changes
    std::map<std::string, bool> onlineSet;
    std::map<std::string, RemovedRoute> removed;
  };
  struct EventOutcome {
    std::map<std::string, RemovedRoute> removed;
    Error lowBandwidth;
  };

  // ---- on the loop ----
  void begin(const Ctx& ctx, std::function<void(Error)> exited);
  void discovered(Result<std::vector<WANInterface>> wans, const std::map<std::string, RemovedRoute>& remembered);
  void started();
  void startMonitoring();
  void tick();
  void pump();
  void pumpOnce();
  void stepDone();
  void stop();
  void maybeFinish();
  void finish(Error err);
  void handleEvent(const Event& ev, std::function<void()> done);
  void evaluateSafetyReboot(std::function<void()> done);
  bool shouldLogEligibility();
  std::optional<bool> lowBandwidthChange() const;
  void lowBandwidthApplied(bool active, const Error& err);
  std::vector<WANInterface> onlineInterfaces() const;
  bool onlyLowBandwidthOnline() const;
  const WANInterface* findInterface(const std::string& name) const;
  // Runs work on the pool, then then(result) on the loop; counted as running work.
  template <class T>
  void offLoop(std::function<T()> work, std::function<void(T)> then);
  // then, as the callback of a tool the engine starts: counted as running work until it is
  // called, and not run once the engine has finished.
  template <class... A>
  std::function<void(A...)> resume(std::function<void(std::type_identity_t<A>...)> then);
  // The rest of an event after its route: the hook, the mode, the state file.
  void eventTail(std::shared_ptr<const EventStep> step, std::shared_ptr<EventOutcome> out,
                 std::function<void()> done);
  // Conntrack, DNS and the restored mark after a route changed, then next.
  void refreshConnectivity(bool connected, std::shared_ptr<const EventStep> step, std::function<void()> next);
  // Writes the DNS file (on the pool), then signals dnsmasq.
  void updateDNS(const Ctx& ctx, const std::vector<WANInterface>& online, std::function<void(Error)> done);
  // Stores Quiet()'s answer; called at the end of every loop step that may change it.
  void noteQuiet();

  // ---- on the pool (read only what never changes after construction) ----
  void runUserScript(const std::string& type, const std::string& iface, const std::string& device) const;
  LoadedState loadState(bool quiet = false) const;
  Error saveState(int64_t lastReboot, bool connRestored,
                  const std::map<std::string, persistentIfaceState>& interfaces) const;
  std::map<std::string, persistentIfaceState> currentInterfaceStates(
      const std::map<std::string, bool>& onlineSet, const std::map<std::string, RemovedRoute>& removed) const;
  void refreshStateFile(const std::map<std::string, bool>& onlineSet,
                        const std::map<std::string, RemovedRoute>& removed) const;
  void updateConnectivityRestored() const;

  // Any thread: the state file is known to say that connectivity was restored (read or written
  // so by this engine; cleared when the reboot step writes otherwise), so a WAN that stays up
  // costs no read of it at every tick.
  mutable std::atomic<bool> restoredOnDisk_{false};
  // Nothing in flight, as the loop last saw it (read by Quiet from any thread).
  std::atomic<bool> quiet_{true};

  // Fixed at construction.
  Config cfg_;
  std::shared_ptr<const System> sys_;
  TimeSource* time_ = nullptr;
  logger::Logger log_ = logger::Default();

  // Loop only.
  // The engine keeps itself alive from Run until exited has run: its timers and the stop that
  // the context's end posts refer to it.
  std::shared_ptr<Engine> self_;
  Ctx ctx_;
  CancelFn cancel_;
  uint64_t doneReg_ = 0;
  std::function<void(Error)> exited_;
  std::vector<WANInterface> ifaces_;
  std::vector<std::shared_ptr<HealthChecker>> checkers_;
  EventChannel events_;
  std::map<std::string, bool> onlineSet_;
  // Hands ifaces_ and onlineSet_ out to other threads: the loop copies them here after each
  // change (publish), under viewMu_.
  void publish();
  mutable std::mutex viewMu_;
  std::vector<WANInterface> viewIfaces_;
  std::map<std::string, bool> viewOnline_;
  std::map<std::string, RemovedRoute> removed_;
  std::optional<bool> prevLowBW_;
  std::optional<Clock::time_point> downSince_;
  std::optional<Clock::time_point> lastEligibilityLog_;
  bool disarmedLogged_ = false;
  enum class Phase { Idle, Discovering, Starting, Waiting, Monitoring } phase_ = Phase::Idle;
  bool stopping_ = false, finished_ = false, busy_ = false, tickPending_ = false;
  int pending_ = 0;
  std::unique_ptr<Timer> delayTimer_, tickTimer_;
  Clock::time_point nextTick_{};
};

// An engine for cfg; log null for the default logger. Every line it logs carries
// "component"="failover".
std::shared_ptr<Engine> NewEngine(const logger::Logger* log, Config cfg, EngineOptions opts = {});

}  // namespace kavro::failover
