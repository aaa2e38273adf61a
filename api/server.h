// The local API server: the route table, the token and header wrapper every route but
// "/health" passes, the two frame handlers, and the job managers the endpoints use. The server
// owns the managers for its whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/activity.h"
#include "api/backup.h"
#include "api/http.h"
#include "api/scan_handlers.h"
#include "api/scan_manager.h"
#include "api/tuya_handlers.h"
#include "api/tuya_manager.h"
#include "core/context.h"
#include "core/error.h"
#include "socket/sender.h"

namespace kavro::http {
class Server;
}

namespace kavro::api {

inline constexpr const char* kDefaultAPIAddr = ":8743";

// System access of the job managers, replaceable for tests; defaults are the real ones.
struct ServerOptions {
  BackupOptions backup;
  // The scan manager's subnet scan, ping, link probe and publish; unset for the real ones.
  std::optional<ScanManager::Deps> scan;
  // The probes of "/scan/ping" and "/scan/port-check"; unset for the real ones.
  ScanManager::PingFn ping;
  ScanEndpoints::PortCheckFn port_check;
  // The Tuya scan job's interface listing, discovery run and window, the device list refresh's
  // run and window, and the session hooks of status reads and commands; unset for the real ones.
  TuyaScanManager::Deps tuya_scan;
  TuyaScanManager::DiscoverFn tuya_discover;
  Duration tuya_list_refresh_window{};
  std::function<tuya::SessionHooks()> tuya_session_hooks;
};

// How a route's handler runs: on the loop when it never blocks (and never sends to the panel,
// which waits for the loop), otherwise on the pool; with its body streamed or whole.
struct RouteMode {
  bool on_loop = false;
  bool stream_body = false;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "Starting API server" and serves until Stop. Success when Stop ended it; otherwise
  // the listen error.
  Error Start();
  // The same without waiting: logs, listens and returns; requests are then served on the loop
  // and the pool until Stop.
  Error Listen();
  // Logs "Stopping API server", stops accepting, waits for requests in flight until ctx ends;
  // then their contexts end and ctx's error is returned.
  Error Stop(const Ctx& ctx);

  // Whether a job runs, with reasons (see ActivitySnapshot).
  ActivitySnapshot Activity() const;

  // Appends a route to the table (exact path). Wrapped routes pass withMiddleware first.
  // Routes are registered while the server is built, in table order; the table is read
  // without a lock once Start runs.
  void HandleFunc(std::string path, Handler handler, bool wrapped = true, RouteMode mode = {});
  // The token and header wrapper.
  Handler withMiddleware(Handler next) const;

  // The "Server" header value: "kavro-agent/<version> <runtime tag>".
  static std::string ServerHeader();

  const std::string& Addr() const;
  // The bound port once listening (0 before); for tests and tools listening on port 0.
  uint16_t Port() const;
  uint16_t WaitListening(Duration timeout) const;

  // Managers and fields the endpoints of other modules use.
  const std::shared_ptr<socket::Sender>& SocketSender() const { return socket_; }
  const std::string& AgentToken() const { return agent_token_; }
  ScanManager& Scans() { return *scan_manager_; }
  TuyaScanManager& TuyaScans() { return *tuya_manager_; }
  Backups& BackupJobs() { return *backups_; }

 private:
  friend std::unique_ptr<Server> NewServer(std::string, std::shared_ptr<socket::Sender>, std::string,
                                           ServerOptions);
  Server(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token, ServerOptions opts);

  struct Route {
    std::string path;
    Handler handler;
    RouteMode mode;
  };
  // The route of a request head: its exact path, else the root route.
  const Route* find(const std::string& path) const;
  void handleHealth(Request& r, ResponseWriter& w) const;
  void handleRoot(Request& r, ResponseWriter& w) const;

  // In the order of the system's description of the server.
  std::unique_ptr<http::Server> http_server_;
  std::shared_ptr<socket::Sender> socket_;
  std::string agent_token_;
  std::shared_ptr<ScanManager> scan_manager_;
  std::shared_ptr<TuyaScanManager> tuya_manager_;
  std::shared_ptr<Backups> backups_;

  const std::string server_header_;  // fixed once the version is
  std::vector<Route> routes_;
  const Route* root_ = nullptr;
};

// Builds the server and its managers and registers every route; never fails. An empty addr
// means ":8743"; socket may be null (no link configured).
std::unique_ptr<Server> NewServer(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token,
                                  ServerOptions opts = {});

}  // namespace kavro::api
