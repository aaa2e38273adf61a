#include "agent/modules.h"

#include <utility>

namespace kavro::agent {

std::shared_ptr<Modules> NewModules(std::shared_ptr<socket::Sender> socket, std::string token, ModuleOptions opts) {
  std::shared_ptr<Modules> m(new Modules());
  m->scan_ = scanner::NewScanModule(socket, token, std::move(opts.scan));
  m->tuya_ = tuya::NewTuyaModule(socket, std::move(opts.tuya));
  m->kproxy_ = proxy::NewKproxyModule(socket, std::move(opts.kproxy));
  m->backup_ = backup::NewBackupModule(socket, std::move(token), std::move(opts.backup));
  m->route_order_ = {m->scan_, m->tuya_, m->kproxy_, m->backup_};
  m->activity_order_ = {m->kproxy_, m->scan_, m->tuya_, m->backup_};
  return m;
}

ActivitySnapshot Modules::Activity() const {
  ActivitySnapshot snap;
  for (const auto& module : activity_order_) {
    if (auto reason = module->Busy()) snap.Reasons.push_back(std::move(*reason));
  }
  snap.Idle = snap.Reasons.empty();
  return snap;
}

ActivitySnapshot ActivityOf(const Modules* modules) { return modules ? modules->Activity() : ActivitySnapshot{}; }

}  // namespace kavro::agent
