#include "api/activity.h"

#include "api/server.h"

namespace kavro::api {

ActivitySnapshot Server::Activity() const {
  ActivitySnapshot snap;
  auto reason = [&](bool busy, const char* why) {
    if (busy) snap.Reasons.emplace_back(why);
  };
  // One line per job manager, in the order the reasons are reported: kproxy, network scan,
  // Tuya scan, backup.
  reason(scan_manager_->Running(), "network scan running");
  reason(tuya_manager_->Status().State == "running", "tuya scan running");
  reason(backups_->Manager().Status().State == "running", "backup running");
  snap.Idle = snap.Reasons.empty();
  return snap;
}

ActivitySnapshot ActivityOf(const Server* server) { return server ? server->Activity() : ActivitySnapshot{}; }

}  // namespace kavro::api
