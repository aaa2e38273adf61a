// The API server with the agent's job modules, listening on a loopback port for the length of a
// test, built and started the way start-up does it (Listen, its outcome awaited) and stopped
// with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/modules.h"
#include "api/server.h"
#include "core/context.h"
#include "core/version.h"
#include "tests/testutil/await_done.h"

namespace kavro::apitest {

inline constexpr const char* kTestToken = "agent-0123456789abcdef0123456789abcdef";
inline constexpr const char* kTestVersion = "1.2.3-test";

inline std::string BearerToken() { return std::string("Bearer ") + kTestToken; }

class RunningServer {
 public:
  // setup runs after NewServer and before Start (extra routes for a test).
  explicit RunningServer(std::shared_ptr<socket::Sender> sender = nullptr, agent::ModuleOptions opts = {},
                         std::string addr = "127.0.0.1:0",
                         const std::function<void(api::Server&)>& setup = {}) {
    SetAgentVersionForTest(kTestVersion);
    modules_ = agent::NewModules(sender, kTestToken, std::move(opts));
    server_ = api::NewServer(std::move(addr), std::move(sender), kTestToken, modules_->RouteOrder());
    if (setup) setup(*server_);
    start_err_ = testutil::AwaitDone([&](auto done) { server_->Listen(std::move(done)); });
    port_ = server_->Port();
  }
  ~RunningServer() { Stop(); }

  api::Server& server() { return *server_; }
  agent::Modules& modules() { return *modules_; }
  uint16_t port() const { return port_; }

  // Stops with the given deadline and waits for the stop; its error.
  Error Stop(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (stopped_) return stop_err_;
    stopped_ = true;
    auto [ctx, cancel] = WithTimeout(Background(), deadline);
    stop_err_ = testutil::AwaitDone([&](auto done) { server_->Stop(ctx, std::move(done)); });
    cancel();
    return stop_err_;
  }
  const Error& StartError() const { return start_err_; }

 private:
  std::shared_ptr<agent::Modules> modules_;
  std::unique_ptr<api::Server> server_;
  uint16_t port_ = 0;
  Error start_err_;
  Error stop_err_;
  bool stopped_ = false;
};

}  // namespace kavro::apitest
