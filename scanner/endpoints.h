// The scan module of the API: "/scan" (POST starts, DELETE cancels), "/scan/status",
// "/scan/ping" and "/scan/port-check", and the "network scan running" activity reason.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/module.h"
#include "scanner/jobs.h"

namespace kavro::scanner {

using api::Request;
using api::ResponseWriter;

class ScanEndpoints : public api::Module, public std::enable_shared_from_this<ScanEndpoints> {
 public:
  // The probes of "/scan/ping" and "/scan/port-check": they report to done on the loop and
  // nothing waits for them, so their routes run on the loop and reply later.
  using PingFn = std::function<void(const Ctx&, const std::string& ip, int count, int timeout_seconds,
                                    const std::string& iface, PingDone done)>;
  using PortCheckFn = std::function<void(const Ctx&, const std::string& ip, PortCheckDone done)>;

  explicit ScanEndpoints(std::shared_ptr<ScanManager> manager) : manager_(std::move(manager)) {}

  void handleScan(Request& r, ResponseWriter& w);
  void handleScanStatus(Request& r, ResponseWriter& w);
  void handlePing(Request& r, ResponseWriter& w);
  void handlePortCheck(Request& r, ResponseWriter& w);

  // The four routes in table order (the handlers keep this object alive); all but the start
  // and cancel of a scan run on the loop.
  std::vector<api::Route> Routes() override;
  std::optional<std::string> Busy() const override;

  ScanManager& Manager() { return *manager_; }

  // The probes and their time limits; the real ones unless a test replaces them.
  PingFn ping = PingAsync;
  PortCheckFn port_check = PortCheckAsync;
  Duration ping_limit = std::chrono::seconds(15);
  Duration port_check_limit = std::chrono::seconds(30);

 private:
  void handleScanStart(Request& r, ResponseWriter& w);
  void handleScanCancel(Request& r, ResponseWriter& w);
  std::shared_ptr<ScanManager> manager_;
};

// What the scan module runs; empty members get the agent's own.
struct ScanOptions {
  ScanManager::Deps jobs;
  ScanEndpoints::PingFn ping;
  ScanEndpoints::PortCheckFn port_check;
};

// The module with its manager; socket may be null (no link configured).
std::shared_ptr<ScanEndpoints> NewScanModule(std::shared_ptr<socket::Sender> socket, std::string agent_token,
                                             ScanOptions opts = {});

}  // namespace kavro::scanner
