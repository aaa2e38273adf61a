// The socket client's waits and deadlines on a manual clock: the link is a real loopback
// connection to the panel stand-in, only time is moved by the test. Between two steps the test
// waits (in real time) for the loop and the network to catch up, which shows as the clock's
// next deadline becoming the one expected.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "core/loop.h"
#include "socket/client.h"
#include "tests/socket/client_fixture.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"

namespace kavro::socket {
namespace {

using namespace std::chrono_literals;
using namespace clienttest;

// True once the earliest timer of t is due at `at` (within kWait of real time).
bool nextDeadlineBecomes(const ManualTime& t, Clock::time_point at) {
  return eventually([&] { return t.NextDeadline() == at; });
}

// The backoff_seconds of every "Retrying Socket connection" line, in order.
std::vector<int> loggedBackoffs(const std::string& log) {
  static const std::regex line(R"(msg="Retrying Socket connection" backoff_seconds=(\d+))");
  std::vector<int> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
  return out;
}

Options manualOptions(ManualTime& time) {
  Options o;  // the real timings
  o.time = &time;
  return o;
}

class SocketClientTiming : public PanelLink {
 protected:
  ManualTime time_;
};

TEST_F(SocketClientTiming, BackoffDoublesUpToTheCapWhileAttemptsFail) {
  sockettest::RefusedPort refused;
  LogCapture log;
  auto c = NewClient(urlConfig("ws://127.0.0.1:" + std::to_string(refused.port()) + "/app/k?protocol=7"),
                     manualOptions(time_));
  client_ = c;
  c->Connect();
  const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600, 600};
  for (size_t i = 0; i < waits.size(); ++i) {
    const auto wait = std::chrono::seconds(waits[i]);
    // The attempt has failed and nothing but the wait is armed: it ends exactly then.
    ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + wait)) << waits[i];
    ASSERT_EQ(time_.Pending(), 1u);
    time_.Advance(wait - 1ms);
    EXPECT_EQ(count(log.Text(), "Failed to connect to Socket server"), i + 1);
    time_.Advance(1ms);
  }
  ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + 600s));
  testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
  EXPECT_EQ(time_.Pending(), 0u);
  auto text = log.Text();
  auto want = waits;
  want.push_back(600);
  EXPECT_EQ(loggedBackoffs(text), want);
  EXPECT_EQ(count(text, "Failed to connect to Socket server"), waits.size() + 1);
  EXPECT_NE(text.find("level=ERROR msg=\"Failed to connect to Socket server\" error=\"dial tcp 127.0.0.1:" +
                      std::to_string(refused.port()) + ": connect: connection refused\""),
            std::string::npos)
      << text;
}

TEST_F(SocketClientTiming, OnlyAConnectionThatLivedThirtySecondsResetsTheDelay) {
  panel_.SetBehaviour(closeDuringHandshake());
  LogCapture log;
  start(manualOptions(time_));
  for (int s : {1, 2, 4, 8}) {
    ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + std::chrono::seconds(s))) << s;
    time_.Advance(std::chrono::seconds(s));
  }
  // After the fifth failure the service starts confirming.
  ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + 16s));
  panel_.SetBehaviour({});
  time_.Advance(16s);
  ASSERT_TRUE(rec_.WaitConnects(1));
  time_.Advance(29s);  // too young to reset
  panel_.DropAll();
  ASSERT_TRUE(rec_.WaitCloses(1));
  ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + 32s));
  time_.Advance(32s);
  ASSERT_TRUE(rec_.WaitConnects(2));
  time_.Advance(30s);  // old enough
  panel_.DropAll();
  ASSERT_TRUE(rec_.WaitCloses(2));
  ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + 1s));
  testutil::AwaitDone([&](auto done) { client_->Stop(std::move(done)); });
  EXPECT_EQ(loggedBackoffs(log.Text()), (std::vector<int>{1, 2, 4, 8, 16, 32, 1}));
  EXPECT_EQ(count(log.Text(), "Connection to Socket server lost"), 2u);
}

TEST_F(SocketClientTiming, PingsEveryThirtySecondsAndPongsHoldTheReadDeadline) {
  start(manualOptions(time_));
  ASSERT_TRUE(rec_.WaitConnects(1));
  const auto t0 = time_.Now();
  // Armed at connection: the first ping at 30 s, the read deadline at 40 s.
  ASSERT_TRUE(nextDeadlineBecomes(time_, t0 + 30s));
  time_.Advance(29s);
  EXPECT_EQ(time_.NextDeadline(), t0 + 30s);
  EXPECT_EQ(panel_.Pings(), 0u);
  time_.Advance(1s);
  for (size_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(panel_.WaitUntil([n](const panelstandin::Standin& s) { return s.Pings() == n; }, kWait));
    // The pong has moved the read deadline beyond the next ping, which is due 30 s after this one.
    const auto now = time_.Now();
    ASSERT_EQ(now, t0 + n * 30s);
    ASSERT_TRUE(nextDeadlineBecomes(time_, now + 30s));
    time_.Advance(30s);
  }
  // 180 s without a Pusher frame: the pongs alone held the link.
  EXPECT_TRUE(client_->IsConnected());
  EXPECT_EQ(panel_.Accepted(), 1u);
  EXPECT_TRUE(rec_.Closes().empty());
}

TEST_F(SocketClientTiming, ASilentServerIsDroppedAtTheFortySecondReadDeadline) {
  panelstandin::Behaviour silent;
  silent.silent_after_frames = 2;  // after the two subscriptions it reads and writes nothing
  panel_.SetBehaviour(silent);
  LogCapture log;
  start(manualOptions(time_));
  ASSERT_TRUE(rec_.WaitConnects(1));
  const auto t0 = time_.Now();
  ASSERT_TRUE(nextDeadlineBecomes(time_, t0 + 30s));
  time_.Advance(30s);  // the ping goes out; no pong comes back
  ASSERT_TRUE(nextDeadlineBecomes(time_, t0 + 40s)) << log.Text();
  time_.Advance(9s);
  EXPECT_TRUE(client_->IsConnected()) << log.Text();
  EXPECT_TRUE(rec_.Closes().empty());
  time_.Advance(1s);
  ASSERT_TRUE(rec_.WaitCloses(1));
  EXPECT_FALSE(client_->IsConnected());
  EXPECT_EQ(rec_.Closes(), rec_.Connects());
  // Lived 40 s: the next attempt comes after the first delay.
  ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + 1s));
  time_.Advance(1s);
  ASSERT_TRUE(rec_.WaitConnects(2));
  auto text = log.Text();
  EXPECT_NE(text.find("level=WARN msg=\"Connection to Socket server lost\""), std::string::npos) << text;
  EXPECT_EQ(count(text, "Failed to connect to Socket server"), 0u) << text;

  // The close frame waits for the silent server's answer until its 5 s deadline.
  auto stopped = std::async(std::launch::async, [c = client_] {
    testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
  });
  ASSERT_TRUE(nextDeadlineBecomes(time_, time_.Now() + 5s));
  time_.Advance(5s - 1ms);
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  time_.Advance(1ms);
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(rec_.Closes(), rec_.Connects());
}

// Each wait is 10 s. The dial's own limits are set apart (20 s) so that the clock's next
// deadline shows which wait the attempt is in.
TEST(SocketClientWaits, ConfirmationAndSubscriptionEachWaitTenSeconds) {
  struct Case {
    const char* name;
    panelstandin::Behaviour behaviour;
    Duration confirmation_wait;
  };
  panelstandin::Behaviour no_subscription;
  no_subscription.withhold_subscriptions = {"agent.lifecycle"};
  const Case cases[] = {
      {"confirmation withheld", withholdConnection(), 10s},
      {"subscription withheld", no_subscription, 20s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    panelstandin::Standin panel;
    ASSERT_FALSE(panel.Start());
    panel.SetBehaviour(tc.behaviour);
    ManualTime time;
    Options o = manualOptions(time);
    o.timings.handshake = 20s;
    o.timings.tcp_connect = 20s;
    o.timings.confirmation_wait = tc.confirmation_wait;
    LogCapture log;
    Recorder rec;
    auto c = NewClient(urlConfig(panel.URL()), o);
    rec.Attach(*c);
    c->Connect();
    const auto t0 = time.Now();
    ASSERT_TRUE(nextDeadlineBecomes(time, t0 + 10s));
    time.Advance(9s);
    EXPECT_EQ(count(log.Text(), "Failed to connect"), 0u);
    time.Advance(1s);
    ASSERT_TRUE(eventually([&] { return count(log.Text(), "Retrying Socket connection") == 1; }));
    EXPECT_NE(log.Text().find("level=ERROR msg=\"Failed to connect to Socket server\" error=\"read: i/o timeout\""),
              std::string::npos)
        << log.Text();
    testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    EXPECT_TRUE(rec.Connects().empty());
    EXPECT_EQ(panel.Accepted(), 1u);
  }
}

// A frame the service does not take in time: the write's deadline ends the connection, while the
// sender, on the loop or off it, has already gone on.
TEST(SocketClientWrites, AWriteThatMissesItsDeadlineDropsTheConnection) {
  struct Case {
    const char* name;
    bool on_loop;
  } cases[] = {
      {"sender off the loop", false},
      {"sender on the loop", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    panelstandin::Standin panel;
    ASSERT_FALSE(panel.Start());
    panelstandin::Behaviour silent;
    silent.silent_after_frames = 2;
    panel.SetBehaviour(silent);
    ManualTime time;
    Recorder rec;
    auto c = NewClient(urlConfig(panel.URL()), manualOptions(time));
    c->AddSubscriptionChannel(kPrivate);
    rec.Attach(*c);
    c->Connect();
    ASSERT_TRUE(rec.WaitConnects(1));
    // Twice what the socket buffers hold (4 MiB sent, 128 KiB received) while the peer reads
    // nothing.
    json::OrderedJson big;
    big["type"] = "big";
    big["fill"] = std::string(8 << 20, 'x');
    std::promise<Error> sent;
    auto result = sent.get_future();
    std::thread sender([&] {
      if (!tc.on_loop) return sent.set_value(c->SendMessage(Background(), big));
      testutil::RunOnLoop([&] { sent.set_value(c->SendMessage(Background(), big)); });
    });
    // Whatever fails below, the sender gets its answer and is joined.
    struct Joiner {
      std::thread& t;
      std::future<Error>& r;
      ManualTime& time;
      ~Joiner() {
        while (r.valid() && r.wait_for(50ms) != std::future_status::ready) time.Advance(10s);
        t.join();
      }
    } joiner{sender, result, time};
    // The frame is stuck on the wire with its 10 s deadline armed (encoding it takes a while
    // in sanitizer builds).
    const auto armed = time.Now() + 10s;
    ASSERT_TRUE(testutil::Eventually([&] { return time.NextDeadline() == armed; }, 60s));
    // The send has returned while its frame is stuck, on the loop and off it; the frame's
    // deadline then ends the connection.
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(time.NextDeadline(), armed);
    EXPECT_FALSE(result.get());
    time.Advance(10s);
    ASSERT_TRUE(rec.WaitCloses(1));
    EXPECT_EQ(rec.Closes(), rec.Connects());
    EXPECT_FALSE(c->IsConnected());
    EXPECT_EQ(c->SendMessage(Background(), json::OrderedJson{{"type", "after"}}).text(), "not connected to Socket server");
    testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    EXPECT_EQ(rec.Closes().size(), 1u);
  }
}

}  // namespace
}  // namespace kavro::socket
