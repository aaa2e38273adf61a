// The agent's run loop: start-up in a fixed order, wait for SIGINT or SIGTERM, orderly
// shutdown. SIGHUP reloads the failover configuration.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/context.h"

namespace kavro::cmd {

// Environment variable that moves the agent's state file (tests, read-only /etc).
inline constexpr const char* kStateFileEnv = "KAVRO_AGENT_STATE_FILE";

// A queue of capacity one: signals that arrive while one is pending collapse into it.
class ReloadQueue {
 public:
  void Notify();
  // Runs reload once per pending signal, one after another, until ctx ends.
  void Run(const Ctx& ctx, const std::function<void()>& reload);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// The root command's action. Returns after an orderly shutdown or when no token can be had.
void RunAgent();

}  // namespace kavro::cmd
