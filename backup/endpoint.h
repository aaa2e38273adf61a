// The backup module of the API: "/backup/start" accepts an upload URL and starts a job, and
// the "backup running" activity reason.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/module.h"
#include "backup/job.h"

namespace kavro::backup {

class BackupEndpoint : public api::Module, public std::enable_shared_from_this<BackupEndpoint> {
 public:
  explicit BackupEndpoint(std::shared_ptr<Jobs> jobs) : jobs_(std::move(jobs)) {}

  // POST "/backup/start" {"url": ...}: 202 once the job is accepted and marked running.
  void handleBackupStart(api::Request& r, api::ResponseWriter& w);

  // The one route: accepting a job waits for nothing (the job itself goes to the pool), so it
  // runs on the loop.
  std::vector<api::Route> Routes() override;
  std::optional<std::string> Busy() const override;

  Jobs& BackupJobs() { return *jobs_; }

 private:
  std::shared_ptr<Jobs> jobs_;
};

// The module with its jobs; sender may be null (no link configured).
std::shared_ptr<BackupEndpoint> NewBackupModule(std::shared_ptr<socket::Sender> sender, std::string token,
                                                Options opts = {});

}  // namespace kavro::backup
