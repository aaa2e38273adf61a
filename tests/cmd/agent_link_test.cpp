// The whole agent linked to the panel stand-in: subscriptions, registration, the API's view of
// the link, and the close frame at shutdown.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/process.h"
#include "tests/testutil/agent_output.h"
#include "tests/testutil/test_binary.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/testutil/run_tool.h"

using namespace kavro;
using namespace std::chrono_literals;

namespace {

std::string agentPath() { return testutil::TestBinary("kavro-agent"); }

std::string httpGet(uint16_t port, const std::string& path, const std::string& token) {
  auto out = testutil::Output(Background(), {"curl", "-s", "--noproxy", "*", "-m", "5", "-H",
                                            "Authorization: Bearer " + token,
                                            "http://127.0.0.1:" + std::to_string(port) + path});
  return out.ok() ? *out : "";
}

}  // namespace

TEST(AgentLink, RegistersOverThePanelLinkAndClosesOnShutdown) {
  panelstandin::Options opts;
  opts.app_key = "TeluvantPanel";
  panelstandin::Standin panel(opts);
  ASSERT_FALSE(panel.Start());
  char dir[] = "/tmp/kavro-link-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string state = std::string(dir) + "/state.json";

  process::Command cmd;
  cmd.argv = {agentPath(), "--socket-url", panel.URL(), "--api-addr", "127.0.0.1:0",
              "--socket-client-id", "id-1", "--socket-client-secret", "secret-1"};
  cmd.output = process::Output::Combined;
  // The public-address look-up asks the stand-in's echo; were it to fall back to the default
  // services, the proxy settings send that to a closed loopback port.
  cmd.env = {"KAVRO_AGENT_STATE_FILE=" + state, "NETINFO.PUBLIC_IP_URL=" + panel.EchoURL(),
             "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
             "https_proxy=http://127.0.0.1:9", "NO_PROXY=", "no_proxy="};
  cmd.dir = dir;
  // The agent is killed if it outlives the test's time limit (a hung shutdown fails the test).
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto agent = process::Start(ctx, cmd);
  ASSERT_TRUE(agent.ok()) << agent.error().text();
  testutil::AgentOutput output((*agent)->stdout_fd());
  uint16_t api_port = output.WaitAPIPort(20s);
  ASSERT_NE(api_port, 0) << output.Text();

  ASSERT_TRUE(panel.WaitForClientEvents(2, 20s)) << "no registration; agent output:\n" << output.Text();
  auto token = fs::ReadFile(state);
  ASSERT_TRUE(token.ok());
  std::string tok = token->substr(10, 38);  // {"token":"agent-..."}

  auto hs = panel.Handshakes();
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs[0].Header("CF-Access-Client-Id"), "id-1");
  EXPECT_EQ(hs[0].Header("CF-Access-Client-Secret"), "secret-1");

  std::vector<std::string> subscribed;
  for (const auto& f : panel.Frames())
    if (f.event == "pusher:subscribe") subscribed.push_back(f.data.value("channel", ""));
  EXPECT_EQ(subscribed, (std::vector<std::string>{"agent.lifecycle", "agent." + tok}));

  auto events = panel.ClientEvents();
  ASSERT_GE(events.size(), 2u);
  std::vector<std::string> types;
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "client-kavro-agent");
    EXPECT_EQ(e.channel, "agent.lifecycle");
    ASSERT_TRUE(e.data.is_string()) << "data travels as a JSON text";
    auto payload = json::Parse(e.data.get<std::string>());
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(json::GetString(*payload, "token"), tok);
    EXPECT_EQ(json::GetString(*payload, "public_ip"), "203.0.113.10");
    types.push_back(json::GetString(*payload, "type").value_or(""));
  }
  EXPECT_EQ(types[0], "kavro_agent.register");
  EXPECT_EQ(types[1], "kavro_agent.presence.connected");

  std::string root = httpGet(api_port, "/", tok);
  EXPECT_NE(root.find("\"socket_connected\":true"), std::string::npos) << root;

  ::kill((*agent)->pid(), SIGTERM);
  EXPECT_FALSE((*agent)->Wait()) << output.Text();
  ASSERT_TRUE(panel.WaitUntil([](const panelstandin::Standin& s) { return !s.Closes().empty(); }, 10s));
  auto closes = panel.Closes();
  EXPECT_EQ(closes[0].code, 1000);
  EXPECT_EQ(closes[0].reason, "agent shutdown");
  panel.Stop();
  cancel();
}
