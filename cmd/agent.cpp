#include "cmd/agent.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>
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

// Loop only, but for the timer, which may be armed and cancelled from anywhere.
struct ReloadQueue::State : std::enable_shared_from_this<ReloadQueue::State> {
  Reload reload;
  TimeSource* time;
  std::unique_ptr<Timer> timer;
  bool queued = false;  // a reload is to come
  bool running = false;
  bool stopped = false;
  std::function<void()> stopped_done;  // a stop waiting for the running reload
  std::atomic<bool> gone{false};       // the queue's owner let it go: no reload starts
  std::optional<Clock::time_point> last_start;

  void notify() {
    if (stopped || queued) return;
    queued = true;
    // A reload that runs schedules the next one when it ends.
    if (!running) schedule();
  }

  // Arms the timer for the queued reload's turn.
  void schedule() {
    Clock::time_point at = time->Now();
    if (last_start && *last_start + kSpacing > at) at = *last_start + kSpacing;
    timer->Arm(at, [w = weak_from_this()] {
      if (auto self = w.lock()) self->start();
    });
  }

  void start() {
    if (stopped || gone || !queued || running) return;
    queued = false;
    running = true;
    last_start = time->Now();
    auto once = std::make_shared<std::atomic<bool>>(false);
    reload([self = shared_from_this(), once] {
      if (once->exchange(true)) return;
      loop::Post([self] { self->finished(); });
    });
  }

  void finished() {
    running = false;
    if (stopped) {
      if (auto done = std::move(stopped_done)) done();
      return;
    }
    if (queued) schedule();
  }

  void stop(std::function<void()> done) {
    stopped = true;
    timer->Cancel();
    if (!running) {
      if (done) done();
      return;
    }
    // A second stop while the reload runs: both hear of its end.
    if (auto earlier = std::move(stopped_done)) {
      stopped_done = [earlier, done] {
        earlier();
        if (done) done();
      };
    } else {
      stopped_done = std::move(done);
    }
  }
};

ReloadQueue::ReloadQueue(Reload reload, TimeSource* time) : s_(std::make_shared<State>()) {
  s_->reload = std::move(reload);
  s_->time = time ? time : &SystemTime();
  s_->timer = s_->time->NewTimer();
}

ReloadQueue::~ReloadQueue() {
  s_->gone = true;
  s_->timer->Cancel();
  loop::Post([s = s_] { s->stop(nullptr); });
}

void ReloadQueue::Notify() {
  loop::Post([s = s_] { s->notify(); });
}

void ReloadQueue::Stop(std::function<void()> done) {
  loop::Post([s = s_, done = std::move(done)] { s->stop(done); });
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
  auto reloads = std::make_shared<ReloadQueue>([failover](std::function<void()> done) {
    logger::Info("SIGHUP received, reloading configuration");
    failover->Reload("config reload", [done](Error e) {
      if (e) logger::Error("Failed to reload failover configuration", {{"error", e}});
      done();
    });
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

  {
    // The engine starts on the loop; this thread goes on once it runs.
    std::promise<void> started;
    failover->Reload("startup", [&started](Error e) {
      if (e) logger::Error("Failed to initialize failover engine", {{"error", e}});
      started.set_value();
    });
    started.get_future().wait();
  }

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
  {
    // No reload starts from here on; the engine stops on the loop once one that runs is over.
    std::promise<void> stopped;
    reloads->Stop([failover, &stopped] { failover->Stop([&stopped] { stopped.set_value(); }); });
    stopped.get_future().wait();
  }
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
}

}  // namespace kavro::cmd
