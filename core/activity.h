// Whether the agent is busy with a job: what the job modules report together, and what the
// update manager's idle gate waits on.
#pragma once

#include <string>
#include <vector>

namespace kavro {

struct ActivitySnapshot {
  bool Idle = true;
  // Why the agent is busy, in a fixed order: "kproxy active", "network scan running",
  // "tuya scan running", "backup running".
  std::vector<std::string> Reasons;
};

}  // namespace kavro
