#include "api/activity.h"

#include "api/server.h"

namespace kavro::api {

ActivitySnapshot Server::Activity() const {
  ActivitySnapshot snap;
  for (const auto& module : activity_order_) {
    if (auto reason = module->Busy()) snap.Reasons.push_back(std::move(*reason));
  }
  snap.Idle = snap.Reasons.empty();
  return snap;
}

ActivitySnapshot ActivityOf(const Server* server) { return server ? server->Activity() : ActivitySnapshot{}; }

}  // namespace kavro::api
