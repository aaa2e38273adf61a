// The stand-in executable as the README runs it: the agent's client connects to the URL it
// prints, and every frame the client sends appears as one line on its standard output.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/process.h"
#include "socket/client.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/await_done.h"

namespace kavro::socket {
namespace {

using namespace std::chrono_literals;

// Reads lines from fd until one contains want or timeout passes; returns that line.
std::string readUntil(int fd, std::string& buffered, const std::string& want, Duration timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    for (size_t nl; (nl = buffered.find('\n')) != std::string::npos;) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      if (line.find(want) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    buffered.append(buf, static_cast<size_t>(n));
  }
}

TEST(PanelStandinExecutable, PrintsItsURLAndEveryEventTheAgentSends) {
  const char* bin = std::getenv("KAVRO_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  process::Command cmd;
  cmd.argv = {std::string(bin) + "/kavro-panel-standin", "--port", "0", "--app-key", "demo-key"};
  auto proc = process::Start(ctx, cmd);
  ASSERT_TRUE(proc.ok()) << proc.error().text();
  int fd = (*proc)->stdout_fd();
  std::string buffered;

  std::string first = readUntil(fd, buffered, "listening", 10s);
  auto at = first.find(" url=");
  ASSERT_NE(at, std::string::npos) << first;
  std::string url = first.substr(at + 5);
  EXPECT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u) << url;
  EXPECT_NE(url.find("/app/demo-key?protocol=7&client=js&version=8.4.0-RC2&flash=false"), std::string::npos) << url;

  Options o;
  o.timings.backoff_first = 50ms;
  auto client = NewClient(Config{url, "", ""}, o);
  client->AddSubscriptionChannel("agent.agent-0123456789abcdef0123456789abcdef");
  client->Connect();
  EXPECT_NE(readUntil(fd, buffered, "name=pusher:subscribe data={\"channel\":\"agent.lifecycle\"}", 10s), "");
  EXPECT_TRUE(testutil::Eventually([&] { return client->IsConnected(); }, 10s)) << "no connection confirmed";
  json::OrderedJson payload;
  payload["type"] = "kavro_agent.register";
  payload["token"] = "agent-0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(client->SendMessage(Background(), payload));
  EXPECT_NE(readUntil(fd, buffered,
                      "name=client-kavro-agent channel=agent.lifecycle data={\"token\":\"agent-0123456789abcdef0123456789abcdef\","
                      "\"type\":\"kavro_agent.register\"}",
                      10s),
            "");
  testutil::AwaitDone([&](auto done) { client->Stop(std::move(done)); });
  EXPECT_NE(readUntil(fd, buffered, "code=1000 reason=\"agent shutdown\"", 10s), "");
  cancel();
  (*proc)->Wait();
}

}  // namespace
}  // namespace kavro::socket
