// The Tuya module of the API: "/tuya/health", "/tuya/scan" (POST starts a scan job, DELETE
// cancels it), "/tuya/scan/status", "/tuya/devices", "/tuya/refresh", "/tuya/status" and
// "/tuya/command", and the "tuya scan running" activity reason.
//
// Device local keys arrive in request bodies and travel on to the device only: the handlers
// never log a body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/module.h"
#include "tuya/jobs.h"
#include "tuya/session.h"

namespace kavro::tuya {

using api::Request;
using api::ResponseWriter;

class TuyaEndpoints : public api::Module, public std::enable_shared_from_this<TuyaEndpoints> {
 public:
  explicit TuyaEndpoints(std::shared_ptr<TuyaScanManager> manager) : manager_(std::move(manager)) {}

  void handleTuyaHealth(Request& r, ResponseWriter& w);
  void handleTuyaScan(Request& r, ResponseWriter& w);
  void handleTuyaScanStatus(Request& r, ResponseWriter& w);
  void handleTuyaDevices(Request& r, ResponseWriter& w);
  void handleTuyaRefresh(Request& r, ResponseWriter& w);
  void handleTuyaStatus(Request& r, ResponseWriter& w);
  void handleTuyaCommand(Request& r, ResponseWriter& w);

  // The seven routes in table order (the handlers keep this object alive). Health and the scan
  // job's routes never block and run on the loop; the cache and device routes wait for files,
  // discovery windows and devices, and run on the pool.
  std::vector<api::Route> Routes() override;
  std::optional<std::string> Busy() const override;

  TuyaScanManager& Manager() { return *manager_; }

  // The discovery run of a device list refresh and its window; the real one unless a test
  // replaces it.
  TuyaScanManager::DiscoverFn discover = [](Duration window) { return ScanAndPersistDevices(window); };
  Duration list_refresh_window = std::chrono::seconds(5);
  // The session hooks of status reads and commands, taken at every request.
  std::function<SessionHooks()> session_hooks = DefaultSessionHooks;

 private:
  std::shared_ptr<TuyaScanManager> manager_;
};

// What the Tuya module runs; empty members get the agent's own.
struct TuyaOptions {
  TuyaScanManager::Deps jobs;
  TuyaScanManager::DiscoverFn list_discover;
  Duration list_refresh_window{};
  std::function<SessionHooks()> session_hooks;
};

// The module with its scan manager; socket may be null (no link configured).
std::shared_ptr<TuyaEndpoints> NewTuyaModule(std::shared_ptr<socket::Sender> socket, TuyaOptions opts = {});

// The first value of key in a URL query ("a=1&b=2"), percent-decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace kavro::tuya
