#include "cmd/agent.h"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include "agent/modules.h"
#include "api/server.h"
#include "cmd/failover_runner.h"
#include "cmd/link.h"
#include "config/config.h"
#include "core/init.h"
#include "core/loop.h"
#include "core/version.h"
#include "identity/token.h"
#include "logger/logger.h"
#include "netinfo/public_ip.h"
#include "netinfo/resolver.h"
#include "presence/presence.h"
#include "socket/catalogue.h"
#include "socket/client.h"
#include "socket/endpoint.h"
#include "updater/manager.h"

namespace kavro::cmd {

struct ReloadQueue::State : std::enable_shared_from_this<ReloadQueue::State> {
  std::function<void()> reload;
  TimeSource* time;
  std::unique_ptr<Timer> timer;
  std::mutex mu;
  std::condition_variable cv;
  bool queued = false;    // a reload is to come
  bool starting = false;  // its turn has come: handed to the pool
  bool running = false;
  bool stopped = false;
  std::optional<Clock::time_point> last_start;

  // Arms the timer for the queued reload's turn (lock held).
  void scheduleLocked() {
    Clock::time_point at = time->Now();
    if (last_start && *last_start + kSpacing > at) at = *last_start + kSpacing;
    timer->Arm(at, [w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->mu);
        if (self->stopped || !self->queued || self->running) return;
        self->starting = true;
      }
      // Time-critical: a reload never waits behind long jobs.
      if (loop::Urgent([self] { self->run(); })) return;
      // No thread could be had: the queued reload tries again a period later.
      std::lock_guard lk(self->mu);
      self->starting = false;
      self->last_start = self->time->Now();
      if (!self->stopped) self->scheduleLocked();
      self->cv.notify_all();
    });
  }

  void run() {
    {
      std::lock_guard lk(mu);
      starting = false;
      if (stopped) {
        cv.notify_all();
        return;
      }
      queued = false;
      running = true;
      last_start = time->Now();
    }
    reload();
    std::lock_guard lk(mu);
    running = false;
    if (queued && !stopped) scheduleLocked();
    cv.notify_all();
  }
};

ReloadQueue::ReloadQueue(std::function<void()> reload, TimeSource* time) : s_(std::make_shared<State>()) {
  s_->reload = std::move(reload);
  s_->time = time ? time : &SystemTime();
  s_->timer = s_->time->NewTimer();
}

void ReloadQueue::Notify() {
  std::lock_guard lk(s_->mu);
  if (s_->stopped || s_->queued) return;
  s_->queued = true;
  // A reload that runs schedules the next one when it ends.
  if (!s_->running && !s_->starting) s_->scheduleLocked();
}

void ReloadQueue::Stop() {
  std::unique_lock lk(s_->mu);
  s_->stopped = true;
  s_->timer->Cancel();
  s_->cv.wait(lk, [&] { return !s_->running && !s_->starting; });
}

namespace {

constexpr Duration kResolverTTL = std::chrono::seconds(300);
constexpr Duration kAPIShutdownDeadline = std::chrono::seconds(10);

// The echo services from their configuration keys, in order; an empty key is left out.
std::vector<std::string> publicIPEndpoints() {
  std::vector<std::string> out;
  for (const char* key : {kPublicIPURLKey, kPublicIPFallbackURLKey}) {
    std::string url = config::Global().GetString(key);
    if (!url.empty()) out.push_back(std::move(url));
  }
  return out;
}


}  // namespace

identity::TokenStore AgentTokenStore() {
  identity::TokenStore store;
  if (const char* p = std::getenv(kStateFileEnv); p && *p) store.path = p;
  return store;
}

void RunAgent() {
  logger::Info("Starting Kavro Agent...");

  // The signal context ends with SIGINT or SIGTERM; SIGHUP goes to a one-slot queue. This thread
  // is the one that waits for them.
  auto [signal_ctx, stop_signals] = WithCancel(Background());
  // The failover runner's engines live under the signal context; SIGHUP reloads its configuration.
  auto failover = std::make_shared<failoverRunner>(signal_ctx);
  auto reloads = std::make_shared<ReloadQueue>([failover] {
    logger::Info("SIGHUP received, reloading configuration");
    if (Error e = failover->Reload("config reload"))
      logger::Error("Failed to reload failover configuration", {{"error", e}});
  });

  auto& cfg = config::Global();
  std::string socket_url = cfg.GetString("socket.url");
  std::string client_id = cfg.GetString("socket.client_id");
  std::string client_secret = cfg.GetString("socket.client_secret");

  auto token = identity::GetOrCreateToken(AgentTokenStore());
  if (!token) {
    logger::Error("Failed to resolve agent registration token", {{"error", token.error()}});
    stop_signals();
    return;
  }

  netinfo::DefaultPublicIPConfig().Endpoints = publicIPEndpoints();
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
    pc.ResolveNetworkInfo = [resolver](const Ctx& ctx, netinfo::Resolver::InfoDone done) {
      resolver->Current(ctx, std::move(done));
    };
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
  std::shared_ptr<agent::Modules> modules = agent::NewModules(link, *token);
  std::shared_ptr<api::Server> server = api::NewServer(api_addr, link, *token, modules->RouteOrder());

  // The update manager publishes through the same hook as every job (nothing while the link is
  // down) and reports a finished update only once the link is up.
  updater::Options uo;
  uo.current_version = [] { return AgentVersion(); };
  uo.activity = [modules] { return modules->Activity(); };
  // The manager never waits for the link (its failure and its reports are ordered under a lock
  // of its own): every event is queued, and an outcome learns of its write before its status
  // file goes.
  uo.publish = [link, token = *token](const Ctx& ctx, const json::OrderedJson& payload,
                                      const updater::WrittenFn& written) {
    if (!written && !(link && link->IsConnected())) return Error();
    return PublishWithIdentity(link, token, ctx, payload, written ? written : [](Error) {});
  };
  uo.link_up = [link] { return link && link->IsConnected(); };
  std::shared_ptr<updater::Manager> updates = updater::New(std::move(uo));

  // Inbound messages that pass the token filter go to the update manager.
  if (link) {
    link->SetOnMessage(InboundFilter(*token, [updates](const Ctx& ctx, const json::Json& msg) {
      updates->HandleMessage(ctx, msg);
    }));
  }

  // The server accepts on the loop from here on; a listen failure leaves the agent without API.
  // This thread, which has nothing else to do yet, goes on once the outcome is known.
  {
    std::promise<void> listened;
    server->Listen([&listened](Error e) {
      if (e) logger::Error("API server failed", {{"error", e}});
      listened.set_value();
    });
    listened.get_future().wait();
  }
  updates->Start(signal_ctx);

  if (Error e = failover->Reload("startup")) logger::Error("Failed to initialize failover engine", {{"error", e}});

  logger::Info("Agent is running. Press Ctrl+C to exit.");
  while (WaitForSignal({SIGINT, SIGTERM, SIGHUP}) == SIGHUP) reloads->Notify();
  stop_signals();

  logger::Info("Shutdown signal received. Shutting down gracefully...");
  {
    // The API stops on the loop; this thread, which has nothing else to do, goes on with the
    // rest of the sequence once the stop has completed.
    auto [stop_ctx, release] = WithTimeout(Background(), kAPIShutdownDeadline);
    std::promise<void> stopped;
    server->Stop(stop_ctx, [&stopped](Error e) {
      if (e) logger::Error("API server shutdown failed", {{"error", e}});
      logger::Info("Agent stopped.");
      stopped.set_value();
    });
    stopped.get_future().wait();
    release();
  }
  // The signal context has ended the ticker and any download; an install in progress ends here.
  updates->Stop();
  failover->Stop();
  if (link) {
    // The link closes on the loop; this thread goes on once nothing of it runs any more.
    std::promise<void> stopped;
    link->Stop([&stopped](Error) { stopped.set_value(); });
    stopped.get_future().wait();
    // The callbacks hold presence, which holds the link: release the pair.
    link->SetOnConnect(nullptr);
    link->SetOnClose(nullptr);
    link->SetOnMessage(nullptr);
  }
  // The signals stay blocked: one that arrives from here on waits unseen until the process ends
  // with status 0.
  reloads->Stop();
}

}  // namespace kavro::cmd
