// The job modules of the agent's API (network scans, Tuya, the LAN proxy, backups), built
// together with the panel link and the agent token. They sit above both the API server, which
// only registers their routes, and the domains they come from; start-up, tests and the bench
// build them here and hand their routes to api::NewServer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/module.h"
#include "backup/endpoint.h"
#include "core/activity.h"
#include "proxy/endpoints.h"
#include "scanner/endpoints.h"
#include "socket/sender.h"
#include "tuya/endpoints.h"

namespace kavro::agent {

// System access of the job modules, replaceable for tests; empty members get the real ones.
struct ModuleOptions {
  scanner::ScanOptions scan;
  tuya::TuyaOptions tuya;
  proxy::KproxyDeps kproxy;
  backup::Options backup;
};

class Modules {
 public:
  // The modules in route table order: network scans, Tuya, the LAN proxy, backups.
  const std::vector<std::shared_ptr<api::Module>>& RouteOrder() const { return route_order_; }

  // Whether a job runs, with reasons (see ActivitySnapshot): each module's, in the fixed order.
  ActivitySnapshot Activity() const;

  // The job managers, for start-up and tests.
  scanner::ScanManager& Scans() { return scan_->Manager(); }
  tuya::TuyaScanManager& TuyaScans() { return tuya_->Manager(); }
  backup::Jobs& BackupJobs() { return backup_->BackupJobs(); }
  proxy::KproxyManager& Kproxy() { return kproxy_->Manager(); }

 private:
  friend std::shared_ptr<Modules> NewModules(std::shared_ptr<socket::Sender>, std::string, ModuleOptions);
  Modules() = default;

  std::shared_ptr<scanner::ScanEndpoints> scan_;
  std::shared_ptr<tuya::TuyaEndpoints> tuya_;
  std::shared_ptr<proxy::KproxyEndpoints> kproxy_;
  std::shared_ptr<backup::BackupEndpoint> backup_;
  // The same modules in the order their activity reasons are reported.
  std::vector<std::shared_ptr<api::Module>> route_order_;
  std::vector<std::shared_ptr<api::Module>> activity_order_;
};

// Builds every module and its manager; never fails. socket may be null (no link configured).
std::shared_ptr<Modules> NewModules(std::shared_ptr<socket::Sender> socket, std::string token,
                                    ModuleOptions opts = {});

// The modules' activity; missing modules count as idle.
ActivitySnapshot ActivityOf(const Modules* modules);

}  // namespace kavro::agent
