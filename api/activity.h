// Whether the agent is busy with a job, as the update manager's idle gate asks it.
#pragma once

#include <string>
#include <vector>

namespace kavro::api {

struct ActivitySnapshot {
  bool Idle = true;
  // Why the agent is busy, in a fixed order: "kproxy active", "network scan running",
  // "tuya scan running", "backup running".
  std::vector<std::string> Reasons;
};

class Server;

// The server's activity; a missing server counts as idle.
ActivitySnapshot ActivityOf(const Server* server);

}  // namespace kavro::api
