// The agent's run loop: start-up in a fixed order, wait for SIGINT or SIGTERM, orderly
// shutdown. SIGHUP reloads the failover configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "identity/token.h"

namespace kavro::cmd {

// Environment variable that moves the agent's state file (tests, read-only /etc).
inline constexpr const char* kStateFileEnv = "KAVRO_AGENT_STATE_FILE";

// Configuration keys of the two public-address echo services, tried in order.
inline constexpr const char* kPublicIPURLKey = "netinfo.public_ip_url";
inline constexpr const char* kPublicIPFallbackURLKey = "netinfo.public_ip_fallback_url";

// A queue of capacity one in front of a reload that lives on the loop. A signal queues one
// reload unless one is queued already (that one reads the latest configuration anyway);
// reloads run one after another and start at least kSpacing apart, so a storm of signals
// costs one reload per period, not one per signal.
class ReloadQueue {
 public:
  static constexpr Duration kSpacing = std::chrono::seconds(1);
  // Starts a reload on the loop; the reload calls done once it is over (once, from any thread).
  using Reload = std::function<void(std::function<void()> done)>;
  explicit ReloadQueue(Reload reload, TimeSource* time = nullptr);
  // Starts no reload any more and returns at once; one that runs still ends on its own.
  ~ReloadQueue();
  ReloadQueue(const ReloadQueue&) = delete;
  ReloadQueue& operator=(const ReloadQueue&) = delete;
  // From any thread.
  void Notify();
  // No reload starts after this; done runs once, on the loop, when none runs.
  void Stop(std::function<void()> done);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Where the agent keeps its token: /etc/kavro-agent/state.json unless KAVRO_AGENT_STATE_FILE
// names another file.
identity::TokenStore AgentTokenStore();

// The root command's action. Returns after an orderly shutdown or when no token can be had.
void RunAgent();

}  // namespace kavro::cmd
