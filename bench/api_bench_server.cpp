// The local API server alone, for load measurements (bench/api_wrk.sh runs it): listens on the
// given address with the given token, prints "listening PORT" once bound, and stops on SIGINT
// or SIGTERM with the agent's 10 s shutdown deadline.
#include <csignal>
#include <cstdio>
#include <string>

#include "api/server.h"
#include "core/context.h"
#include "core/init.h"
#include "core/thread.h"
#include "core/version.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  std::string token = argc > 2 ? argv[2] : "agent-00000000000000000000000000000000";
  kavro::InitProcess();
  kavro::InitAgentVersion();
  kavro::logger::SetDefault(kavro::logger::Logger::Text(2, kavro::logger::Level::Info));

  auto [sig_ctx, stop] = kavro::WithCancel(kavro::Background());
  kavro::SignalWatcher signals({SIGINT, SIGTERM}, [stop = stop](int) { stop(); });

  auto server = kavro::api::NewServer(addr, nullptr, token);
  kavro::Error start_err;
  kavro::Task serving("api", [&] { start_err = server->Start(); });
  uint16_t port = server->WaitListening(std::chrono::seconds(10));
  if (port == 0) {
    serving.Join();
    std::fprintf(stderr, "listen failed: %s\n", start_err.text().c_str());
    return 1;
  }
  std::printf("listening %u\n", port);
  std::fflush(stdout);
  sig_ctx->Wait();
  auto [ctx, cancel] = kavro::WithTimeout(kavro::Background(), std::chrono::seconds(10));
  kavro::Error err = server->Stop(ctx);
  cancel();
  serving.Join();
  signals.Stop();
  return err ? 1 : 0;
}
