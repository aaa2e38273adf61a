// The state of backup jobs: idle or running, with the times and error of the last job. Callers
// get copies. At most one job runs: acceptance checks and marks "running" in one step under the
// manager's lock.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/job_slot.h"
#include "core/json.h"

namespace kavro::backup {

struct BackupStatus {
  JobState State = JobState::Idle;  // Idle or Running
  std::string StartedAt;            // UTC RFC 3339 with whole seconds, e.g. 2024-05-01T12:00:00Z
  std::string UpdatedAt;
  std::string CompletedAt;
  std::string Error;                // text of the last job's failure; empty after a success

  // "state", then the times and the error, each left out when empty.
  json::OrderedJson ToJSON() const;
};

class BackupManager {
 public:
  // time: the clock the status times come from; null for the system's.
  explicit BackupManager(TimeSource* time = nullptr);

  BackupStatus Status() const;
  bool Running() const { return slot_.Running(); }
  // Replaces the status by a running job started now.
  BackupStatus Start();
  // Marks a job running unless one already runs, in one step; nullopt when one runs.
  std::optional<BackupStatus> TryStart();
  // Ends the running job: idle, completed now, with err's text (empty on success).
  BackupStatus Complete(const kavro::Error& err);

 private:
  using Lock = JobSlotBase::Lock;
  std::string nowText() const;
  BackupStatus startLocked(const Lock& l);

  JobSlot<BackupStatus> slot_;
};

}  // namespace kavro::backup
