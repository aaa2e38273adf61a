// Test helpers for the socket client: a CA and server certificates made with the openssl
// tool, a tiny HTTP CONNECT proxy on loopback, log capture and process resource counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/refused_port.h"

namespace kavro::sockettest {

// A CA and one server certificate signed by it, written to a temporary directory.
struct TestPKI {
  std::string dir;
  std::string ca_pem;  // the CA certificate's text
  std::string cert_file, key_file;
  ~TestPKI();
};
// san: the subjectAltName text, e.g. "IP:127.0.0.1,DNS:localhost".
Result<std::unique_ptr<TestPKI>> MakePKI(const std::string& san);

// An HTTP CONNECT proxy on 127.0.0.1. Host names in `hosts` are dialled at the mapped address,
// so the client under test never resolves them itself.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse, std::map<std::string, std::string> hosts = {});
  ~ConnectProxy();
  uint16_t port() const { return port_; }
  std::vector<std::string> Requests() const;  // request lines and headers as received

 private:
  void serve();
  void tunnel(int client);
  bool refuse_;
  std::map<std::string, std::string> hosts_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Sends the process-wide log to a temporary file while alive.
using testutil::LogCapture;

size_t OpenFds();
size_t Threads();
size_t ResidentKiB();  // VmRSS of this process

using testutil::RefusedPort;

}  // namespace kavro::sockettest
