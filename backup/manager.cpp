#include "backup/manager.h"

#include "core/timefmt.h"

namespace kavro::backup {

json::OrderedJson BackupStatus::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["state"] = JobStateText(State);
  if (!StartedAt.empty()) j["started_at"] = StartedAt;
  if (!UpdatedAt.empty()) j["updated_at"] = UpdatedAt;
  if (!CompletedAt.empty()) j["completed_at"] = CompletedAt;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

// Backups have no link of their own: the completion event is sent by the job.
BackupManager::BackupManager(TimeSource* time) : slot_(JobLink{}, time) {}

std::string BackupManager::nowText() const {
  return FormatRFC3339(slot_.Time().WallNow(), TimeZone::UTC, TimePrecision::Seconds);
}

BackupStatus BackupManager::Status() const { return slot_.Snapshot(); }

BackupStatus BackupManager::startLocked(const Lock& l) {
  std::string now = nowText();
  slot_.TryStart(l);
  BackupStatus& s = slot_.Get(l);
  s = BackupStatus{JobState::Running, now, now, "", ""};
  return s;
}

BackupStatus BackupManager::Start() {
  Lock l = slot_.Hold();
  if (slot_.Get(l).State == JobState::Running) slot_.Finish(l, JobState::Idle, true);
  return startLocked(l);
}

std::optional<BackupStatus> BackupManager::TryStart() {
  Lock l = slot_.Hold();
  if (slot_.Get(l).State == JobState::Running) return std::nullopt;
  return startLocked(l);
}

BackupStatus BackupManager::Complete(const kavro::Error& err) {
  std::string now = nowText();
  Lock l = slot_.Hold();
  slot_.Finish(l, JobState::Idle, true);
  BackupStatus& s = slot_.Get(l);
  s = BackupStatus{JobState::Idle, s.StartedAt, now, now, err ? err.text() : ""};
  return s;
}

}  // namespace kavro::backup
