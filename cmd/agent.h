// The agent's run loop: start-up in a fixed order, wait for SIGINT or SIGTERM, orderly
// shutdown. SIGHUP reloads the failover configuration.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/context.h"
#include "identity/token.h"

namespace kavro::cmd {

// Environment variable that moves the agent's state file (tests, read-only /etc).
inline constexpr const char* kStateFileEnv = "KAVRO_AGENT_STATE_FILE";

// Configuration keys of the two public-address echo services, tried in order.
inline constexpr const char* kPublicIPURLKey = "netinfo.public_ip_url";
inline constexpr const char* kPublicIPFallbackURLKey = "netinfo.public_ip_fallback_url";

// A queue of capacity one in front of a reload that runs on the pool: signals that arrive
// while a reload runs collapse into one more reload, and reloads run one after another.
class ReloadQueue {
 public:
  explicit ReloadQueue(std::function<void()> reload) : reload_(std::move(reload)) {}
  ~ReloadQueue() { Stop(); }
  void Notify();
  // No reload starts after this; waits for one that runs.
  void Stop();

 private:
  void run();
  std::function<void()> reload_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool pending_ = false;
  bool stopped_ = false;
};

// Where the agent keeps its token: /etc/kavro-agent/state.json unless KAVRO_AGENT_STATE_FILE
// names another file.
identity::TokenStore AgentTokenStore();

// The root command's action. Returns after an orderly shutdown or when no token can be had.
void RunAgent();

}  // namespace kavro::cmd
