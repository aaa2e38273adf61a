// Backup jobs: "/backup/start" accepts an upload URL, a background job makes the configuration
// archive with `sysupgrade`, uploads it by HTTP PUT streamed from disk, and reports the outcome
// to the panel as one event. At most one job runs at a time; there is no cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/backup_manager.h"
#include "api/http.h"
#include "core/context.h"
#include "core/error.h"
#include "socket/sender.h"

namespace kavro::api {

inline constexpr const char* kBackupArchivePath = "/tmp/router_backup.tar.gz";
inline constexpr std::chrono::seconds kBackupUploadTimeout{120};
inline constexpr std::chrono::seconds kBackupNotifyTimeout{15};

// System access of the job, replaceable for tests.
struct BackupOptions {
  std::string archive_path = kBackupArchivePath;
  // Runs argv to completion with standard output and error captured together into *output.
  // Defaults to the process runner.
  std::function<Error(const Ctx&, const std::vector<std::string>& argv, std::string* output)> run;
  Duration upload_timeout = kBackupUploadTimeout;
};

// The outcome of one upload: a request that could not be built, a transport failure, or the
// reply's status (the reply body is not read).
struct UploadOutcome {
  Error create_error;
  Error transport_error;
  long status = 0;
};

// PUT of size bytes read from fd (streamed, never held whole) to an http or https URL, as
// "application/gzip", within timeout and while ctx runs.
UploadOutcome UploadFile(const Ctx& ctx, const std::string& url, int fd, int64_t size, Duration timeout);

class Backups : public std::enable_shared_from_this<Backups> {
 public:
  // sender may be null (no link configured): jobs still run, no event is sent.
  static std::shared_ptr<Backups> New(std::shared_ptr<socket::Sender> sender, std::string token,
                                      BackupOptions opts = {});

  BackupManager& Manager() { return manager_; }
  const BackupManager& Manager() const { return manager_; }

  // POST "/backup/start" {"url": ...}: 202 once the job is accepted and marked running.
  void handleBackupStart(Request& r, ResponseWriter& w);
  // The job body for an accepted job (the status is already "running"); returns when done.
  void performBackup(const std::string& url);
  // Sends "kavro_agent.backup.completed"; failures are logged only.
  void notifyBackupCompleted(bool success, const std::string& error);

 private:
  Backups(std::shared_ptr<socket::Sender> sender, std::string token, BackupOptions opts);
  struct Outcome {
    Error status_error;       // for the status; success when empty
    std::string event_error;  // for the completion event
  };
  // Steps after generation: open, measure and upload the archive.
  Outcome uploadArchive(const std::string& url);
  void finish(const Error& status_err, const std::string& event_err);

  std::shared_ptr<socket::Sender> sender_;
  std::string token_;
  BackupOptions opts_;
  BackupManager manager_;
};

}  // namespace kavro::api
