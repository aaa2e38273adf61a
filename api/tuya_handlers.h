// The local Tuya endpoints: "/tuya/health", "/tuya/scan" (POST starts a scan job, DELETE
// cancels it), "/tuya/scan/status", "/tuya/devices", "/tuya/refresh", "/tuya/status" and
// "/tuya/command". The server registers Routes() in its table behind the token check.
//
// Device local keys arrive in request bodies and travel on to the device only: the handlers
// never log a body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/tuya_manager.h"
#include "tuya/session.h"

namespace kavro::api {

class TuyaEndpoints {
 public:
  explicit TuyaEndpoints(std::shared_ptr<TuyaScanManager> manager) : manager_(std::move(manager)) {}

  void handleTuyaHealth(Request& r, ResponseWriter& w);
  void handleTuyaScan(Request& r, ResponseWriter& w);
  void handleTuyaScanStatus(Request& r, ResponseWriter& w);
  void handleTuyaDevices(Request& r, ResponseWriter& w);
  void handleTuyaRefresh(Request& r, ResponseWriter& w);
  void handleTuyaStatus(Request& r, ResponseWriter& w);
  void handleTuyaCommand(Request& r, ResponseWriter& w);

  // The seven routes in table order, as path and handler (the handlers keep this object alive).
  static std::vector<std::pair<std::string, Handler>> Routes(std::shared_ptr<TuyaEndpoints> self);

  // The discovery run of a device list refresh and its window; the real one unless a test
  // replaces it.
  TuyaScanManager::DiscoverFn discover = [](Duration window) { return tuya::ScanAndPersistDevices(window); };
  Duration list_refresh_window = std::chrono::seconds(5);
  // The session hooks of status reads and commands, taken at every request.
  std::function<tuya::SessionHooks()> session_hooks = tuya::DefaultSessionHooks;

 private:
  std::shared_ptr<TuyaScanManager> manager_;
};

// The first value of key in a URL query ("a=1&b=2"), percent-decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace kavro::api
