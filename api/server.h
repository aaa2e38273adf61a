// The local API server: the route table, the token and header wrapper every route but
// "/health" passes, the two frame handlers, and the job modules (network scans, Tuya, backups)
// whose routes fill the rest of the table. The server owns the modules for its whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/activity.h"
#include "api/http.h"
#include "api/module.h"
#include "backup/endpoint.h"
#include "core/context.h"
#include "core/error.h"
#include "proxy/endpoints.h"
#include "scanner/endpoints.h"
#include "socket/sender.h"
#include "tuya/endpoints.h"

namespace kavro::http {
class Server;
}

namespace kavro::api {

inline constexpr const char* kDefaultAPIAddr = ":8743";

// System access of the job modules, replaceable for tests; empty members get the real ones.
struct ServerOptions {
  scanner::ScanOptions scan;
  tuya::TuyaOptions tuya;
  proxy::KproxyDeps kproxy;
  backup::Options backup;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "Starting API server", listens and returns; requests are then served on the loop and
  // the pool until Stop. done runs once on the loop: success once accepting (logged with the
  // port as "API server listening"), or the listen error. After Stop it never listens.
  void Listen(std::function<void(Error)> done);
  // Logs "Stopping API server" and stops accepting; done runs on the loop once the requests in
  // flight are done, or, when ctx ends first, once their contexts have ended, with ctx's error.
  void Stop(const Ctx& ctx, std::function<void(Error)> done);

  // Whether a job runs, with reasons (see ActivitySnapshot): each module's, in the fixed order.
  ActivitySnapshot Activity() const;

  // Appends a route to the table (exact path). Wrapped routes pass withMiddleware first.
  // Routes are registered while the server is built, in table order; the table is read
  // without a lock once Start runs.
  void HandleFunc(std::string path, Handler handler, bool wrapped = true, RouteMode mode = {});
  // The token and header wrapper.
  Handler withMiddleware(Handler next) const;
  // The reply to a request whose token does not pass (from its head), or null when it passes.
  const Handler* refuse(const Request& head) const;
  Handler refusal(int status, std::string_view text) const;

  // The "Server" header value: "kavro-agent/<version> <runtime tag>".
  static std::string ServerHeader();

  const std::string& Addr() const;
  // The bound port once listening (0 before); for tests and tools listening on port 0.
  uint16_t Port() const;

  // The socket client, the token and the job managers, for modules and tests.
  const std::shared_ptr<socket::Sender>& SocketSender() const;
  const std::string& AgentToken() const;
  scanner::ScanManager& Scans() { return scan_->Manager(); }
  tuya::TuyaScanManager& TuyaScans() { return tuya_->Manager(); }
  backup::Jobs& BackupJobs() { return backup_->BackupJobs(); }
  proxy::KproxyManager& Kproxy() { return kproxy_->Manager(); }
  // The route table as registered: paths in order, with how each runs.
  std::vector<std::pair<std::string, RouteMode>> RouteTable() const;

 private:
  friend std::unique_ptr<Server> NewServer(std::string, std::shared_ptr<socket::Sender>, std::string,
                                           ServerOptions);
  Server(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token, ServerOptions opts);

  // A route of the table, and whether the token check stands in front of it.
  struct Entry : Route {
    bool wrapped = true;
  };
  // What the routes use: the route table, the token and the frame's own handlers. The HTTP
  // server's router holds it, so it stays while a handler still runs after this server went.
  struct Core;

  // In the order of the system's description of the server (the proxy module joins between
  // the network scans and Tuya).
  std::shared_ptr<Core> core_;
  std::shared_ptr<http::Server> http_server_;
  std::shared_ptr<scanner::ScanEndpoints> scan_;
  std::shared_ptr<tuya::TuyaEndpoints> tuya_;
  std::shared_ptr<proxy::KproxyEndpoints> kproxy_;
  std::shared_ptr<backup::BackupEndpoint> backup_;
  // The modules whose routes join the table after the frame's, in table order, and the same
  // modules in the order their activity reasons are reported.
  std::vector<std::shared_ptr<Module>> route_order_;
  std::vector<std::shared_ptr<Module>> activity_order_;

};

// Builds the server and its managers and registers every route; never fails. An empty addr
// means ":8743"; socket may be null (no link configured).
std::unique_ptr<Server> NewServer(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token,
                                  ServerOptions opts = {});

}  // namespace kavro::api
