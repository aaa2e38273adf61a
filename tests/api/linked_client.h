// A socket client linked to the panel stand-in and subscribed to the test token's private
// channel, for tests that follow events all the way to the panel.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "socket/catalogue.h"
#include "socket/client.h"
#include "tests/api/running_server.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/await_done.h"

namespace kavro::apitest {

// Connected within 5 s, or nullptr.
inline std::shared_ptr<socket::Client> LinkedClient(const std::string& panel_url) {
  socket::Config cfg;
  cfg.URL = panel_url;
  auto client = socket::NewClient(cfg);
  client->AddSubscriptionChannel(std::string(panel::PrivateChannel(kTestToken)));
  client->Connect();
  if (testutil::Eventually([&] { return client->IsConnected(); }, std::chrono::seconds(5))) return client;
  testutil::AwaitDone([&](auto done) { client->Stop(std::move(done)); });
  return nullptr;
}

}  // namespace kavro::apitest
