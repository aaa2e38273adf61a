// Backup jobs: the configuration archive made with `sysupgrade`, uploaded by HTTP PUT streamed
// from disk, and the outcome reported to the panel as one event. A job holds no thread: the tool
// is a child process watched by the loop, and the upload reads the archive on the loop as the
// connection takes it. There is no cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "core/context.h"
#include "core/error.h"
#include "socket/sender.h"

namespace kavro::backup {

inline constexpr const char* kBackupArchivePath = "/tmp/router_backup.tar.gz";
inline constexpr std::chrono::seconds kBackupUploadTimeout{120};
inline constexpr std::chrono::seconds kBackupNotifyTimeout{15};
// A `sysupgrade` that has not made the archive by then is killed: a hung tool would otherwise keep
// the job running for good, refusing every later backup and every update.
inline constexpr std::chrono::minutes kBackupArchiveTimeout{10};

// System access of the job, replaceable for tests.
struct Options {
  std::string archive_path = kBackupArchivePath;
  // Runs argv to completion with standard output and error captured together, then calls done
  // on the loop with the error and the output. Defaults to process::RunAsync.
  using RunDone = std::function<void(Error err, std::string output)>;
  std::function<void(const Ctx&, const std::vector<std::string>& argv, RunDone done)> run;
  Duration upload_timeout = kBackupUploadTimeout;
  Duration archive_timeout = kBackupArchiveTimeout;
};

// The outcome of one upload: a request that could not be built, a transport failure, or the
// reply's status (the reply body is read no further than a small bound, and dropped).
struct UploadOutcome {
  Error create_error;
  Error transport_error;
  long status = 0;
};

// PUT of size bytes read from fd (streamed, never held whole) to an http or https URL, as
// "application/gzip", within timeout and while ctx runs, through the agent's HTTP client; done
// runs once on the loop with the outcome. fd stays open until then. The URL never appears in an
// error text: upload URLs commonly carry a signature.
using UploadDone = std::function<void(UploadOutcome)>;
void UploadFile(const Ctx& ctx, const std::string& url, int fd, int64_t size, Duration timeout, UploadDone done);

class Jobs : public std::enable_shared_from_this<Jobs> {
 public:
  // sender may be null (no link configured): jobs still run, no event is sent.
  static std::shared_ptr<Jobs> New(std::shared_ptr<socket::Sender> sender, std::string token, Options opts = {});

  BackupManager& Manager() { return manager_; }
  const BackupManager& Manager() const { return manager_; }

  // Accepts a job for url unless one runs: it is marked running at once and performed. False
  // when a job runs already.
  bool Start(const std::string& url);
  // The job body for an accepted job (the status is already "running"); returns at once, and
  // done (when given) runs on the loop once the job has ended and its event was offered.
  void performBackup(const std::string& url, std::function<void()> done = nullptr);
  // Sends "kavro_agent.backup.completed"; failures are logged only.
  void notifyBackupCompleted(bool success, const std::string& error);

 private:
  Jobs(std::shared_ptr<socket::Sender> sender, std::string token, Options opts);
  struct Outcome {
    Error status_error;       // for the status; success when empty
    std::string event_error;  // for the completion event
  };
  // Steps after generation: open, measure and upload the archive; then runs on the loop.
  void uploadArchive(const std::string& url, std::function<void(Outcome)> then);
  void finish(const Error& status_err, const std::string& event_err);

  std::shared_ptr<socket::Sender> sender_;
  std::string token_;
  Options opts_;
  BackupManager manager_;
};

}  // namespace kavro::backup
