// The scan endpoints: "/scan" (POST starts, DELETE cancels), "/scan/status", "/scan/ping" and
// "/scan/port-check". The server registers Routes() in its table behind the token check.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/scan_manager.h"

namespace kavro::api {

class ScanEndpoints {
 public:
  using PortCheckFn = std::function<Result<scanner::PortCheckResult>(const Ctx&, const std::string& ip)>;

  explicit ScanEndpoints(std::shared_ptr<ScanManager> manager) : manager_(std::move(manager)) {}

  void handleScan(Request& r, ResponseWriter& w);
  void handleScanStatus(Request& r, ResponseWriter& w);
  void handlePing(Request& r, ResponseWriter& w);
  void handlePortCheck(Request& r, ResponseWriter& w);

  // The four routes in table order, as path and handler (the handlers keep this object alive).
  static std::vector<std::pair<std::string, Handler>> Routes(std::shared_ptr<ScanEndpoints> self);

  // The probes and their time limits; the real ones unless a test replaces them.
  ScanManager::PingFn ping = scanner::Ping;
  PortCheckFn port_check = scanner::PortCheck;
  Duration ping_limit = std::chrono::seconds(15);
  Duration port_check_limit = std::chrono::seconds(30);

 private:
  void handleScanStart(Request& r, ResponseWriter& w);
  void handleScanCancel(Request& r, ResponseWriter& w);
  std::shared_ptr<ScanManager> manager_;
};

}  // namespace kavro::api
