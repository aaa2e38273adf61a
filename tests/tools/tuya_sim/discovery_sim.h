// The discovery side of the Tuya device simulator: announces devices the way real ones do
// (55AA in clear on 6666, 55AA under AES-ECB on 6667, 6699 under AES-GCM on 7000) and answers
// discovery requests heard on those ports by sending the announcement, in the form of the
// port the request came in on, to the address the request names.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::tuya::sim {

// The datagram a device sends on port (6666, 6667 or 7000) carrying announcement.
Result<std::string> AnnouncementDatagram(const json::Json& announcement, int port, uint32_t seq = 0);

struct DiscoverySimOptions {
  // The JSON objects the devices announce (gwId, ip, productKey, version ...).
  std::vector<json::Json> devices;
  // Periodic announcements go to this address (a broadcast address); empty for none.
  std::string broadcast_address;
  std::vector<int> broadcast_ports = {6666, 6667, 7000};
  std::chrono::milliseconds broadcast_interval{500};
  // Ports listened on for requests; empty for none.
  std::vector<int> listen_ports = {6666, 6667, 7000};
  std::string bind_address = "0.0.0.0";
  // One line per thing that happened ("announce port=6667", "answer port=7000 to=10.0.0.1").
  std::function<void(const std::string&)> log;
};

class DiscoverySimulator {
 public:
  DiscoverySimulator() = default;
  ~DiscoverySimulator() { Stop(); }
  DiscoverySimulator(const DiscoverySimulator&) = delete;
  DiscoverySimulator& operator=(const DiscoverySimulator&) = delete;

  // Binds the listening ports (a bind failure is returned) and starts the tasks.
  Error Start(DiscoverySimOptions opts);
  void Stop();

 private:
  void announceLoop();
  void listenLoop(int fd, int port);
  void logLine(const std::string& line);

  DiscoverySimOptions opts_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> tasks_;
  std::vector<int> fds_;
};

}  // namespace kavro::tuya::sim
