#include "cmd/agent.h"

#include <signal.h>

#include <cstdlib>

#include "api/server.h"
#include "cmd/link.h"
#include "config/config.h"
#include "core/init.h"
#include "core/thread.h"
#include "core/version.h"
#include "identity/token.h"
#include "logger/logger.h"
#include "netinfo/resolver.h"
#include "presence/presence.h"
#include "socket/catalogue.h"
#include "socket/client.h"
#include "socket/endpoint.h"

namespace kavro::cmd {

void ReloadQueue::Notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

void ReloadQueue::Run(const Ctx& ctx, const std::function<void()>& reload) {
  uint64_t reg = ctx->OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return pending_ || ctx->Done(); });
      if (ctx->Done()) break;
      pending_ = false;
    }
    reload();
  }
  ctx->Unregister(reg);
}

namespace {

constexpr Duration kResolverTTL = std::chrono::seconds(300);
constexpr Duration kAPIShutdownDeadline = std::chrono::seconds(10);

identity::TokenStore tokenStore() {
  identity::TokenStore store;
  if (const char* p = std::getenv(kStateFileEnv); p && *p) store.path = p;
  return store;
}

}  // namespace

void RunAgent() {
  logger::Info("Starting Kavro Agent...");

  // The signal context: SIGINT or SIGTERM ends it; SIGHUP goes to a one-slot queue.
  auto [signal_ctx, stop_signals] = WithCancel(Background());
  auto reloads = std::make_shared<ReloadQueue>();
  SignalWatcher watcher({SIGINT, SIGTERM, SIGHUP}, [cancel = stop_signals, reloads](int sig) {
    if (sig == SIGHUP) reloads->Notify();
    else cancel();
  });

  auto& cfg = config::Global();
  std::string socket_url = cfg.GetString("socket.url");
  std::string client_id = cfg.GetString("socket.client_id");
  std::string client_secret = cfg.GetString("socket.client_secret");

  auto token = identity::GetOrCreateToken(tokenStore());
  if (!token) {
    logger::Error("Failed to resolve agent registration token", {{"error", token.error()}});
    watcher.Stop();
    stop_signals();
    return;
  }

  std::shared_ptr<netinfo::Resolver> resolver = netinfo::NewResolver(kResolverTTL);

  std::shared_ptr<socket::Client> link;
  std::shared_ptr<presence::Client> presence;
  if (!socket_url.empty()) {
    logger::Info("Initializing Socket client", {{"url", socket::RedactURL(socket_url)}});
    link = socket::NewClient(socket::Config{socket_url, client_id, client_secret});
    presence::Config pc;
    pc.RegistrationToken = *token;
    pc.AgentVersion = AgentVersion();
    pc.Capabilities = {"kproxy", "scan", "tuya", "backup"};
    pc.SocketSender = link;
    pc.ResolveNetworkInfo = [resolver](const Ctx& ctx) { return resolver->Current(ctx); };
    presence = presence::NewClient(std::move(pc));
    if (presence->Enabled()) {
      link->AddSubscriptionChannel(panel::PrivateChannel(*token));
      link->SetOnConnect([presence](const Ctx& ctx, const std::string& id) { presence->SocketConnected(ctx, id); });
      link->SetOnClose([presence](const Ctx& ctx, const std::string& id) { presence->SocketDisconnected(ctx, id); });
    } else {
      logger::Warn("Agent lifecycle disabled; unable to initialize agent registration token");
    }
    link->Connect();
  } else {
    logger::Warn("No Socket URL configured, skipping Socket client initialization");
  }

  std::string api_addr = cfg.GetString("api.addr");
  if (api_addr.empty()) api_addr = api::kDefaultAPIAddr;
  std::shared_ptr<api::Server> server = api::NewServer(api_addr, link, *token);

  // Inbound messages pass the token filter on their way to the update manager, which is not
  // part of this agent yet: until then nothing acts on them.
  if (link) link->SetOnMessage(InboundFilter(*token, nullptr));

  // Joined at shutdown: nothing of the server may outlive this function (the process's
  // globals are torn down after it returns).
  Task api_task("api-server", [server] {
    if (Error e = server->Start()) logger::Error("API server failed", {{"error", e}});
  });

  Task sighup("sighup", [ctx = signal_ctx, reloads] {
    reloads->Run(ctx, [] { logger::Info("SIGHUP received, reloading configuration"); });
  });

  logger::Info("Agent is running. Press Ctrl+C to exit.");
  signal_ctx->Wait();

  logger::Info("Shutdown signal received. Shutting down gracefully...");
  {
    auto [stop_ctx, release] = WithTimeout(Background(), kAPIShutdownDeadline);
    if (Error e = server->Stop(stop_ctx)) logger::Error("API server shutdown failed", {{"error", e}});
    api_task.Join();
    logger::Info("Agent stopped.");
    release();
  }
  if (link) {
    link->Stop();
    // The callbacks hold presence, which holds the link: release the pair.
    link->SetOnConnect(nullptr);
    link->SetOnClose(nullptr);
    link->SetOnMessage(nullptr);
  }
  watcher.Stop();
  stop_signals();
  sighup.Join();
}

}  // namespace kavro::cmd
