#include "api/server.h"

#include <openssl/crypto.h>

#include <utility>

#include "http/server.h"
#include "core/text.h"
#include "core/version.h"
#include "logger/logger.h"

namespace kavro::api {

namespace {

// The short word after the version in the "Server" header.
constexpr const char* kRuntimeTag = "cxx20";

// Same result as comparing byte for byte, without revealing through timing how many leading
// bytes matched. An empty configured token never matches.
bool tokenMatches(std::string_view given, const std::string& token) {
  if (token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

struct Server::Core {
  Core(std::shared_ptr<socket::Sender> socket, std::string token)
      : socket_(std::move(socket)),
        agent_token_(std::move(token)),
        server_header_(ServerHeader()),
        unauthorized_([this](Request&, ResponseWriter& w) { refuse(w, 401); }),
        forbidden_([this](Request&, ResponseWriter& w) { refuse(w, 403); }) {}

  // The route of a request head: its exact path, else the root route.
  const Entry* find(const std::string& path) const;
  // 401 or 403 for a request head without the agent token; 0 when it carries it.
  int refusal(const Request& r) const;
  void refuse(ResponseWriter& w, int status) const;
  Handler withMiddleware(Handler next) const;
  void handleHealth(Request& r, ResponseWriter& w) const;
  void handleRoot(Request& r, ResponseWriter& w) const;

  const std::shared_ptr<socket::Sender> socket_;
  const std::string agent_token_;
  const std::string server_header_;  // fixed once the version is
  const Handler unauthorized_, forbidden_;  // the token check's replies, sent from the head
  std::vector<Entry> routes_;
  const Entry* root_ = nullptr;
};

std::unique_ptr<Server> NewServer(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token,
                                  std::vector<std::shared_ptr<Module>> modules) {
  return std::unique_ptr<Server>(
      new Server(std::move(addr), std::move(socket), std::move(token), std::move(modules)));
}

Server::Server(std::string addr, std::shared_ptr<socket::Sender> socket, std::string token,
               std::vector<std::shared_ptr<Module>> modules)
    : core_(std::make_shared<Core>(std::move(socket), std::move(token))), modules_(std::move(modules)) {
  if (addr.empty()) addr = kDefaultAPIAddr;
  // The router holds the core, and the server's state holds the router: whatever a handler
  // uses stays until the last handler has returned.
  http_server_ = std::make_shared<http::Server>(std::move(addr), [core = core_](const Request& head) {
    http::Dispatch d;
    if (const Entry* rt = core->find(head.path)) {
      // A request without the token is answered from its head, on the loop: its body is never
      // read and it never waits behind the pool.
      if (rt->wrapped) {
        if (int status = core->refusal(head)) {
          d.handler = status == 401 ? &core->unauthorized_ : &core->forbidden_;
          d.on_loop = true;
          d.head_only = true;
          return d;
        }
      }
      d.handler = &rt->handler;
      d.on_loop = rt->mode.on_loop;
      d.stream_body = rt->mode.stream_body;
      d.open_ended = rt->mode.open_ended;
    } else {
      static const Handler notFound = [](Request&, ResponseWriter& w) { sendPlainError(w, 404, "404 page not found"); };
      d.handler = &notFound;
      d.on_loop = true;
    }
    return d;
  });

  // The route table, in its documented order; each module's routes join at their place.
  Core* core = core_.get();
  HandleFunc("/health", [core](Request& r, ResponseWriter& w) { core->handleHealth(r, w); }, false, {.on_loop = true});
  HandleFunc("/", [core](Request& r, ResponseWriter& w) { core->handleRoot(r, w); }, true, {.on_loop = true});
  for (const auto& module : modules_) {
    for (auto& route : module->Routes()) HandleFunc(std::move(route.path), std::move(route.handler), true, route.mode);
  }
}

std::vector<std::pair<std::string, RouteMode>> Server::RouteTable() const {
  std::vector<std::pair<std::string, RouteMode>> table;
  for (const auto& rt : core_->routes_) table.emplace_back(rt.path, rt.mode);
  return table;
}

Server::~Server() {
  // Connections end now; a handler still running keeps what it uses (the core, its module).
  http_server_.reset();
}

void Server::HandleFunc(std::string path, Handler handler, bool wrapped, RouteMode mode) {
  if (wrapped) handler = withMiddleware(std::move(handler));
  core_->routes_.push_back(Entry{{std::move(path), std::move(handler), mode}, wrapped});
  core_->root_ = nullptr;
  for (const auto& rt : core_->routes_) {
    if (rt.path == "/") core_->root_ = &rt;
  }
}

std::string Server::ServerHeader() { return "kavro-agent/" + AgentVersion() + " " + kRuntimeTag; }

int Server::Core::refusal(const Request& r) const {
  std::string auth = r.Header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (auth.empty() || !text::HasPrefix(auth, kScheme)) return 401;
  if (!tokenMatches(std::string_view(auth).substr(kScheme.size()), agent_token_)) return 403;
  return 0;
}

void Server::Core::refuse(ResponseWriter& w, int status) const {
  w.SetHeader("Server", server_header_);
  if (status == 401) sendPlainError(w, 401, "Unauthorized");
  else sendPlainError(w, 403, "Forbidden");
}

Handler Server::withMiddleware(Handler next) const { return core_->withMiddleware(std::move(next)); }

Handler Server::Core::withMiddleware(Handler next) const {
  // The token was checked when the request was routed (refuse).
  return [this, next = std::move(next)](Request& r, ResponseWriter& w) {
    w.SetHeader("Server", server_header_);
    if (int status = refusal(r)) return refuse(w, status);
    next(r, w);
  };
}

const Server::Entry* Server::Core::find(const std::string& path) const {
  for (const auto& rt : routes_) {
    if (rt.path == path) return &rt;
  }
  // Paths outside the table belong to the root route, which answers 404 behind the token.
  return root_;
}

void Server::Core::handleHealth(Request&, ResponseWriter& w) const {
  w.SetHeader("Server", server_header_);
  // The reply never changes: its encoding is made once (what sendJSON would write).
  static const std::string body = json::Encode(json::OrderedJson{{"status", "ok"}}) + "\n";
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

void Server::Core::handleRoot(Request& r, ResponseWriter& w) const {
  if (r.path != "/") {
    sendPlainError(w, 404, "404 page not found");
    return;
  }
  if (r.method != "GET") {
    sendMethodNotAllowed(w);
    return;
  }
  json::OrderedJson agent = json::OrderedJson::object();
  agent["name"] = "kavro-agent";
  agent["version"] = AgentVersion();
  json::OrderedJson body = json::OrderedJson::object();
  body["agent"] = std::move(agent);
  body["socket_connected"] = socket_ != nullptr && socket_->IsConnected();
  sendJSON(w, 200, body);
}

void Server::Listen(std::function<void(Error)> done) {
  logger::Info("Starting API server", {{"addr", http_server_->Addr()}});
  std::weak_ptr<http::Server> weak = http_server_;
  http_server_->Listen([weak, done = std::move(done)](Error err) {
    // The port the system chose when the address asked for port 0 (not when stopped first).
    auto http = weak.lock();
    if (!err && http && http->Port() != 0)
      logger::Info("API server listening", {{"port", static_cast<int64_t>(http->Port())}});
    if (done) done(std::move(err));
  });
}

void Server::Stop(const Ctx& ctx, std::function<void(Error)> done) {
  logger::Info("Stopping API server");
  http_server_->Shutdown(ctx, std::move(done));
}

const std::shared_ptr<socket::Sender>& Server::SocketSender() const { return core_->socket_; }
const std::string& Server::AgentToken() const { return core_->agent_token_; }

const std::string& Server::Addr() const { return http_server_->Addr(); }
uint16_t Server::Port() const { return http_server_->Port(); }

}  // namespace kavro::api
