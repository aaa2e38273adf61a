// The state of backup jobs: idle or running, with the times and error of the last job. One
// reader/writer lock guards it; callers get copies. At most one job runs: acceptance checks and
// marks "running" in one step under the write lock.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "core/timefmt.h"

namespace kavro::api {

struct BackupStatus {
  std::string State = "idle";  // "idle" or "running"
  std::string StartedAt;       // UTC RFC 3339 with whole seconds, e.g. 2024-05-01T12:00:00Z
  std::string UpdatedAt;
  std::string CompletedAt;
  std::string Error;           // text of the last job's failure; empty after a success
};

class BackupManager {
 public:
  // now is the clock the status times come from (replaceable for tests).
  explicit BackupManager(std::function<WallClock::time_point()> now = WallClock::now);

  BackupStatus Status() const;
  // Replaces the status by a running job started now.
  BackupStatus Start();
  // Marks a job running unless one already runs, in one step; nullopt when one runs.
  std::optional<BackupStatus> TryStart();
  // Ends the running job: idle, completed now, with err's text (empty on success).
  BackupStatus Complete(const kavro::Error& err);

 private:
  std::string nowText() const;

  std::function<WallClock::time_point()> now_;
  mutable std::shared_mutex mu_;
  BackupStatus status_;
};

}  // namespace kavro::api
