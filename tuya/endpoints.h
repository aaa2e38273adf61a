// The Tuya module of the API: "/tuya/health", "/tuya/scan" (POST starts a scan job, DELETE
// cancels it), "/tuya/scan/status", "/tuya/devices", "/tuya/refresh", "/tuya/status",
// "/tuya/command", the cloud routes "/tuya/cloud/sync", "/tuya/cloud/validate" and
// "/tuya/sync" (a queued cloud request whose outcome is sent to the panel as the
// "tuya_sync_completed" event), and the "tuya scan running" activity reason.
//
// Device local keys and cloud secrets arrive in request bodies and travel on to the device or
// the cloud only: the handlers never log a body.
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
  // socket: where the queued cloud request's event goes; null when the agent has no link.
  explicit TuyaEndpoints(std::shared_ptr<TuyaScanManager> manager, std::shared_ptr<socket::Sender> socket = nullptr)
      : manager_(std::move(manager)), socket_(std::move(socket)) {}

  void handleTuyaHealth(Request& r, ResponseWriter& w);
  void handleTuyaScan(Request& r, ResponseWriter& w);
  void handleTuyaScanStatus(Request& r, ResponseWriter& w);
  void handleTuyaDevices(Request& r, ResponseWriter& w);
  void handleTuyaRefresh(Request& r, ResponseWriter& w);
  void handleTuyaStatus(Request& r, ResponseWriter& w);
  void handleTuyaCommand(Request& r, ResponseWriter& w);
  void handleTuyaCloudSync(Request& r, ResponseWriter& w);
  void handleTuyaCloudValidate(Request& r, ResponseWriter& w);
  void handleTuyaSync(Request& r, ResponseWriter& w);

  // The ten routes in table order (the handlers keep this object alive). Health, the scan
  // job's routes and the cloud routes never block and run on the loop (a cloud route answers
  // once the cloud has); the cache and device routes read files and the neighbour table, and
  // run on the pool. A device session and a device list refresh then run on the loop and
  // answer from their continuation: no thread waits for a device or a discovery window.
  std::vector<api::Route> Routes() override;
  std::optional<std::string> Busy() const override;

  TuyaScanManager& Manager() { return *manager_; }

  // The discovery run of a device list refresh and its window; the real one
  // (ScanAndPersistDevices) unless a test replaces it. Started on the route's pool thread; done
  // runs once the cache is saved, and the reply goes out from there.
  using ListDiscoverFn = std::function<void(Duration window, ScanDone done)>;
  ListDiscoverFn discover = ScanAndPersistDevices;
  Duration list_refresh_window = std::chrono::seconds(5);
  // The session hooks of status reads and commands, taken at every request.
  std::function<SessionHooks()> session_hooks = DefaultSessionHooks;

 private:
  // The queued cloud request: the request, then the event while the link is up.
  void runQueuedSync(const std::string& baseURL, const std::string& clientID, const std::string& secret);

  std::shared_ptr<TuyaScanManager> manager_;
  std::shared_ptr<socket::Sender> socket_;
  size_t queuedSyncs_ = 0;  // queued cloud requests under way (loop)
};

// The data centre of a region as the validation endpoint reads it: blanks around it removed
// and case ignored ("cn", "eu", "in"; anything else is the US).
std::string tuyaBaseURL(std::string_view region);

// What the Tuya module runs; empty members get the agent's own.
struct TuyaOptions {
  TuyaScanManager::Deps jobs;
  TuyaEndpoints::ListDiscoverFn list_discover;
  Duration list_refresh_window{};
  std::function<SessionHooks()> session_hooks;
};

// The module with its scan manager; socket may be null (no link configured).
std::shared_ptr<TuyaEndpoints> NewTuyaModule(std::shared_ptr<socket::Sender> socket, TuyaOptions opts = {});

// The first value of key in a URL query ("a=1&b=2"), percent-decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace kavro::tuya
