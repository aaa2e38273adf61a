#include "cmd/agent.h"

#include <signal.h>

#include <cstdlib>

#include "config/config.h"
#include "core/init.h"
#include "core/thread.h"
#include "identity/token.h"
#include "logger/logger.h"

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

  if (socket_url.empty()) {
    logger::Warn("No Socket URL configured, skipping Socket client initialization");
  }

  Task sighup("sighup", [ctx = signal_ctx, reloads] {
    reloads->Run(ctx, [] { logger::Info("SIGHUP received, reloading configuration"); });
  });

  logger::Info("Agent is running. Press Ctrl+C to exit.");
  signal_ctx->Wait();

  logger::Info("Shutdown signal received. Shutting down gracefully...");
  {
    auto [stop_ctx, release] = WithTimeout(Background(), std::chrono::seconds(10));
    (void)stop_ctx;
    logger::Info("Agent stopped.");
    release();
  }
  watcher.Stop();
  stop_signals();
  sighup.Join();
}

}  // namespace kavro::cmd
