#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/agent.h"
#include "cmd/execute.h"
#include "cmd/link.h"
#include "cmd/mac.h"
#include "core/version.h"
#include "systools/systools.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/tool_runner.h"
#include "core/clock.h"
#include "core/loop.h"
#include "tests/testutil/eventually.h"

using namespace kavro;
using namespace std::chrono_literals;

TEST(Entry, ArgumentRewriteUnderTheProxyName) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"/usr/bin/kproxy", "192.168.1.20:80", "--ttl", "60"},
       {"/usr/bin/kproxy", "kproxy", "192.168.1.20:80", "--ttl", "60"}},
      {{"kproxy"}, {"kproxy", "kproxy"}},
      {{"/usr/bin/kproxy2", "x"}, {"/usr/bin/kproxy2", "x"}},
      {{"/usr/bin/xkproxy", "x"}, {"/usr/bin/xkproxy", "x"}},
      {{"/usr/bin/kavro-agent", "kproxy"}, {"/usr/bin/kavro-agent", "kproxy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::RewriteArgs(c.in), c.out);
}

TEST(Version, Normalisation) {
  BuildInfo git{"(devel)", "0123456789abcdef0123", "true"};
  BuildInfo clean{"(devel)", "0123456789abcdef0123", "false"};
  BuildInfo module{"v3.1.0", "", ""};
  struct Case {
    std::string raw;
    std::optional<BuildInfo> info;
    std::string want;
  } cases[] = {
      {"  v2.0.0  ", std::nullopt, "2.0.0"},
      {"vx", std::nullopt, "vx"},
      {"v", std::nullopt, "v"},
      {"1.0.1-104", git, "1.0.1-104"},
      {"dev", std::nullopt, "dev"},
      {"", std::nullopt, "unknown"},
      {"dev", git, "git-0123456789ab-dirty"},
      {"", clean, "git-0123456789ab"},
      {"", module, "3.1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeVersion(c.raw, c.info), c.want) << "raw: '" << c.raw << "'";
}

namespace {

// Stands in for ping and ip, recording what was run.
struct FakeTools {
  std::vector<std::vector<std::string>> calls;
  std::string neigh_output;
  bool neigh_fails = false;
  systools::RunFn saved = systools::Runner();
  FakeTools() {
    systools::Runner() = testutil::AnswerAtOnce([this](const Ctx&, const std::vector<std::string>& argv, bool, std::string* out) {
      calls.push_back(argv);
      if (argv[0] == "ip") {
        *out = neigh_output;
        return neigh_fails ? Error::New("exit status 1") : Error();
      }
      return Error::New("exit status 1");  // the host does not answer; only refreshes the table
    });
  }
  ~FakeTools() { systools::Runner() = saved; }
};

}  // namespace

TEST(Mac, LooksUpAfterOnePing) {
  FakeTools tools;
  tools.neigh_output = "192.168.1.20 dev br-lan lladdr AA:BB:CC:DD:EE:0F REACHABLE\n";
  std::ostringstream out, err;
  cmd::MacOptions opts;
  opts.ping_timeout = 3;
  EXPECT_EQ(cmd::RunMac("192.168.1.20", opts, out, err), 0);
  EXPECT_EQ(out.str(), "192.168.1.20 -> aa:bb:cc:dd:ee:0f\n");
  ASSERT_EQ(tools.calls.size(), 2u);
  EXPECT_EQ(tools.calls[0], (std::vector<std::string>{"ping", "-c", "1", "-W", "3", "192.168.1.20"}));
  EXPECT_EQ(tools.calls[1], (std::vector<std::string>{"ip", "neigh", "show", "192.168.1.20"}));
}

TEST(Mac, NotFoundForms) {
  struct Case {
    std::string neigh;
    bool fails, json;
    std::string out, err;
  } cases[] = {
      {"", false, false, "", "10.0.0.9 -> (not found)\n"},
      {"10.0.0.9 dev br-lan FAILED\n", false, true, "{\"ip\":\"10.0.0.9\",\"mac\":null}\n", ""},
      {"10.0.0.9 dev br-lan lladdr aa:bb:cc:dd:ee:ff\n", true, true, "{\"ip\":\"10.0.0.9\",\"mac\":null}\n", ""},
      {"10.0.0.9 dev br-lan lladdr aa:bb:cc\n", false, false, "", "10.0.0.9 -> (not found)\n"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.neigh_output = c.neigh;
    tools.neigh_fails = c.fails;
    std::ostringstream out, err;
    cmd::MacOptions opts;
    opts.no_ping = true;
    opts.json = c.json;
    EXPECT_EQ(cmd::RunMac("10.0.0.9", opts, out, err), 1);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(tools.calls.size(), 1u) << "no-ping must skip the ping";
  }
}

TEST(ReloadQueue, SignalsCollapseIntoOneQueuedReloadPerPeriod) {
  ManualTime time;
  std::mutex mu;
  int started = 0, finished = 0, running = 0, most = 0;
  bool hold = false;
  std::vector<std::function<void()>> held;  // the done of reloads still running
  cmd::ReloadQueue q(
      [&](std::function<void()> done) {
        std::unique_lock l(mu);
        ++started;
        most = std::max(most, ++running);
        if (hold) {
          held.push_back(std::move(done));
          return;
        }
        --running;
        ++finished;
        l.unlock();
        done();
      },
      &time);
  auto release = [&] {
    std::vector<std::function<void()>> go;
    {
      std::lock_guard l(mu);
      hold = false;
      go.swap(held);
      running -= static_cast<int>(go.size());
      finished += static_cast<int>(go.size());
    }
    for (auto& done : go) done();
  };
  auto count = [&](int& n) {
    std::lock_guard l(mu);
    return n;
  };
  auto settled = [&](int n) {
    return testutil::Eventually([&] { return count(finished) == n && count(started) == n; }, 10s, 1ms);
  };
  // The first signal reloads at once.
  q.Notify();
  time.Advance(0s);
  ASSERT_TRUE(settled(1));
  // A storm right after it: one reload, a period after the last one began.
  for (int i = 0; i < 2000; ++i) q.Notify();
  time.Advance(999ms);
  testutil::DrainLoop();
  EXPECT_EQ(count(started), 1);
  time.Advance(1ms);
  ASSERT_TRUE(settled(2));
  time.Advance(10s);
  EXPECT_TRUE(settled(2));
  EXPECT_EQ(time.Pending(), 0u);  // nothing left queued

  // Signals during a slow reload: one more, after it, never two at once.
  {
    std::lock_guard l(mu);
    hold = true;
  }
  q.Notify();
  time.Advance(0s);
  ASSERT_TRUE(testutil::Eventually([&] { return count(started) == 3; }, 10s, 1ms));
  q.Notify();
  q.Notify();
  time.Advance(5s);  // its period is over while it still runs
  testutil::DrainLoop();
  EXPECT_EQ(count(started), 3);
  release();
  ASSERT_TRUE(testutil::Eventually([&] { return count(finished) == 3; }, 10s, 1ms));
  testutil::DrainLoop();
  time.Advance(0s);
  ASSERT_TRUE(settled(4));
  EXPECT_EQ(most, 1);

  // A stop waits for the reload that runs; after it nothing starts.
  {
    std::lock_guard l(mu);
    hold = true;
  }
  time.Advance(10s);
  q.Notify();
  time.Advance(0s);
  ASSERT_TRUE(testutil::Eventually([&] { return count(started) == 5; }, 10s, 1ms));
  q.Notify();
  std::promise<void> stopped;
  q.Stop([&] { stopped.set_value(); });
  auto stoppedFuture = stopped.get_future();
  testutil::DrainLoop();
  EXPECT_EQ(stoppedFuture.wait_for(0s), std::future_status::timeout);
  release();
  ASSERT_EQ(stoppedFuture.wait_for(10s), std::future_status::ready);
  time.Advance(10s);
  q.Notify();
  time.Advance(10s);
  testutil::DrainLoop();
  EXPECT_TRUE(settled(5));
  EXPECT_EQ(most, 1);
}

namespace {

struct RecordingSender : socket::Sender {
  bool connected = true;
  std::vector<json::OrderedJson> sent;
  bool IsConnected() const override { return connected; }
  Error SendMessage(const Ctx&, const json::OrderedJson& payload) override {
    sent.push_back(payload);
    return Error();
  }
};

}  // namespace

TEST(Link, InboundTokenFilter) {
  const std::string me = "agent-0123456789abcdef0123456789abcdef";
  struct Case {
    json::Json msg;
    bool passes;
  } cases[] = {
      {{{"type", "kavro_agent.update.offer"}}, true},
      {{{"token", me}}, true},
      {{{"token", 5}}, true},
      {{{"token", ""}}, true},
      {{{"token", "agent-other"}}, false},
      {{{"target_token", "agent-other"}, {"token", me}}, false},
      {{{"target_token", me}}, true},
      {{{"target_token", nullptr}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmd::PassesTokenFilter(c.msg, me), c.passes) << c.msg.dump();
    int handled = 0;
    cmd::InboundFilter(me, [&](const Ctx&, const json::Json&) { ++handled; })(Background(), c.msg);
    EXPECT_EQ(handled, c.passes ? 1 : 0);
  }
  // Without a handler a passing message is simply not acted on.
  cmd::InboundFilter(me, nullptr)(Background(), json::Json{{"token", me}});
}

TEST(Link, PublishHookStampsIdentityOnlyWhileConnected) {
  SetAgentVersionForTest("1.2.3");
  auto sender = std::make_shared<RecordingSender>();
  json::OrderedJson payload = {{"type", "kavro_agent.update.state"}, {"token", "forged"}};
  sender->connected = false;
  EXPECT_FALSE(cmd::PublishWithIdentity(sender, "agent-me", Background(), payload));
  EXPECT_TRUE(sender->sent.empty());
  EXPECT_FALSE(cmd::PublishWithIdentity(nullptr, "agent-me", Background(), payload));
  sender->connected = true;
  EXPECT_FALSE(cmd::PublishWithIdentity(sender, "agent-me", Background(), payload));
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0]["token"], "agent-me");
  EXPECT_EQ(sender->sent[0]["agent_version"], "1.2.3");
  EXPECT_EQ(sender->sent[0]["type"], "kavro_agent.update.state");
  // A caller that waits for the write (an outcome kept until it is out): no link is an error and
  // the completion never runs; an accepted send completes it.
  std::vector<std::string> written;
  auto note = [&](Error err) { written.push_back(err ? err.text() : "ok"); };
  sender->connected = false;
  EXPECT_EQ(cmd::PublishWithIdentity(sender, "agent-me", Background(), payload, note).text(),
            "not connected to Socket server");
  EXPECT_EQ(cmd::PublishWithIdentity(nullptr, "agent-me", Background(), payload, note).text(),
            "not connected to Socket server");
  EXPECT_TRUE(written.empty());
  sender->connected = true;
  EXPECT_FALSE(cmd::PublishWithIdentity(sender, "agent-me", Background(), payload, note));
  EXPECT_EQ(written, std::vector<std::string>{"ok"});
  ASSERT_EQ(sender->sent.size(), 2u);
  EXPECT_EQ(sender->sent[1]["token"], "agent-me");
}
