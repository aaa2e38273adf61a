// The local API server: the route table, the token and header wrapper every route but
// "/health" passes, the two frame handlers, and the routes of the job modules it is given
// (agent/ builds them), which fill the rest of the table. The server keeps those modules for
// its whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/module.h"
#include "core/context.h"
#include "core/error.h"
#include "socket/sender.h"

namespace kavro::http {
class Server;
}

namespace kavro::api {

inline constexpr const char* kDefaultAPIAddr = ":8743";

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

  // The socket client and the token, for modules and tests.
  const std::shared_ptr<socket::Sender>& SocketSender() const;
  const std::string& AgentToken() const;
  // The route table as registered: paths in order, with how each runs.
  std::vector<std::pair<std::string, RouteMode>> RouteTable() const;

 private:
  friend std::unique_ptr<Server> NewServer(std::string, std::shared_ptr<socket::Sender>, std::string,
                                           std::vector<std::shared_ptr<Module>>);
  Server(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token,
         std::vector<std::shared_ptr<Module>> modules);

  // A route of the table, and whether the token check stands in front of it.
  struct Entry : Route {
    bool wrapped = true;
  };
  // What the routes use: the route table, the token and the frame's own handlers. The HTTP
  // server's router holds it, so it stays while a handler still runs after this server went.
  struct Core;

  std::shared_ptr<Core> core_;
  std::shared_ptr<http::Server> http_server_;
  // The modules whose routes join the table after the frame's, in table order.
  std::vector<std::shared_ptr<Module>> modules_;
};

// Builds the server and registers every route: the frame's two, then each module's in the
// order given; never fails. An empty addr means ":8743"; socket may be null (no link
// configured).
std::unique_ptr<Server> NewServer(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token,
                                  std::vector<std::shared_ptr<Module>> modules = {});

}  // namespace kavro::api
