// The proxy module of the API: "/kproxy" (GET reads, DELETE stops), the server-sent event
// stream "/kproxy/stream", "/kproxy/options" and "/kproxy/start", and the "kproxy active"
// activity reason.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/module.h"
#include "proxy/manager.h"

namespace kavro::proxy {

class KproxyEndpoints : public api::Module, public std::enable_shared_from_this<KproxyEndpoints> {
 public:
  explicit KproxyEndpoints(std::shared_ptr<KproxyManager> manager) : manager_(std::move(manager)) {}

  void handleKproxy(api::Request& r, api::ResponseWriter& w);
  void handleKproxyStream(api::Request& r, api::ResponseWriter& w);
  void handleKproxyOptions(api::Request& r, api::ResponseWriter& w);
  void handleKproxyStart(api::Request& r, api::ResponseWriter& w);

  // The four routes in table order. Each lists the LAN interfaces first (a tool run, followed
  // from the loop) and answers once they are known; a start or stop of proxies runs on the
  // pool. The stream's handler returns at once, and the stream lives on, fed from the loop.
  std::vector<api::Route> Routes() override;
  std::optional<std::string> Busy() const override;

  KproxyManager& Manager() { return *manager_; }

 private:
  // Lists the interfaces, then answers with what answer gives for them (a status and a body),
  // computed on the pool.
  using Answer = std::function<std::pair<int, json::OrderedJson>(const KproxyManager::Listed&)>;
  void answerWithInterfaces(api::ResponseWriter& w, Answer answer);

  std::shared_ptr<KproxyManager> manager_;
};

std::shared_ptr<KproxyEndpoints> NewKproxyModule(std::shared_ptr<socket::Sender> socket, KproxyDeps deps = {});

}  // namespace kavro::proxy
