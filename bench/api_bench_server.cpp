// The local API server with its job modules and nothing else of the agent, for load
// measurements (bench/api_wrk.sh runs it): listens on the
// given address with the given token, prints "listening PORT" once bound, and stops on SIGINT
// or SIGTERM with the agent's 10 s shutdown deadline.
#include <csignal>
#include <cstdio>
#include <future>
#include <string>

#include "agent/modules.h"
#include "api/server.h"
#include "core/context.h"
#include "core/init.h"
#include "core/version.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  std::string token = argc > 2 ? argv[2] : "agent-00000000000000000000000000000000";
  kavro::InitProcess();
  kavro::InitAgentVersion();
  kavro::logger::SetDefault(kavro::logger::Logger::Text(2, kavro::logger::Level::Info));

  auto modules = kavro::agent::NewModules(nullptr, token);
  auto server = kavro::api::NewServer(addr, nullptr, token, modules->RouteOrder());
  std::promise<kavro::Error> listened;
  server->Listen([&listened](kavro::Error e) { listened.set_value(std::move(e)); });
  if (kavro::Error err = listened.get_future().get()) {
    std::fprintf(stderr, "listen failed: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("listening %u\n", server->Port());
  std::fflush(stdout);
  kavro::WaitForSignal({SIGINT, SIGTERM});
  auto [ctx, cancel] = kavro::WithTimeout(kavro::Background(), std::chrono::seconds(10));
  std::promise<kavro::Error> stopped;
  server->Stop(ctx, [&stopped](kavro::Error e) { stopped.set_value(std::move(e)); });
  kavro::Error err = stopped.get_future().get();
  cancel();
  return err ? 1 : 0;
}
