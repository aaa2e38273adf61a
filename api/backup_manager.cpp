#include "api/backup_manager.h"

#include <mutex>
#include <utility>

namespace kavro::api {

BackupManager::BackupManager(std::function<WallClock::time_point()> now) : now_(std::move(now)) {}

std::string BackupManager::nowText() const { return FormatRFC3339(now_(), TimeZone::UTC, TimePrecision::Seconds); }

BackupStatus BackupManager::Status() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return status_;
}

BackupStatus BackupManager::Start() {
  std::string now = nowText();
  std::unique_lock<std::shared_mutex> l(mu_);
  status_ = BackupStatus{"running", now, now, "", ""};
  return status_;
}

std::optional<BackupStatus> BackupManager::TryStart() {
  std::string now = nowText();
  std::unique_lock<std::shared_mutex> l(mu_);
  if (status_.State == "running") return std::nullopt;
  status_ = BackupStatus{"running", now, now, "", ""};
  return status_;
}

BackupStatus BackupManager::Complete(const kavro::Error& err) {
  std::string now = nowText();
  std::unique_lock<std::shared_mutex> l(mu_);
  status_ = BackupStatus{"idle", status_.StartedAt, now, now, err ? err.text() : ""};
  return status_;
}

}  // namespace kavro::api
