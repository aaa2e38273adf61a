// A socket client linked to the panel stand-in and subscribed to the test token's private
// channel, for tests that follow events all the way to the panel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "socket/catalogue.h"
#include "socket/client.h"
#include "tests/api/running_server.h"

namespace kavro::apitest {

// Connected within 5 s, or nullptr.
inline std::shared_ptr<socket::Client> LinkedClient(const std::string& panel_url) {
  socket::Config cfg;
  cfg.URL = panel_url;
  auto client = socket::NewClient(cfg);
  client->AddSubscriptionChannel(std::string(panel::PrivateChannel(kTestToken)));
  client->Connect();
  for (int i = 0; i < 500 && !client->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (client->IsConnected()) return client;
  client->Stop();
  return nullptr;
}

}  // namespace kavro::apitest
