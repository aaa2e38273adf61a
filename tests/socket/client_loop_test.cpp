// The socket client on the process loop: callbacks run there one at a time in the order of the
// events, and sends made there queue their frame instead of waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/loop.h"
#include "socket/client.h"
#include "tests/socket/client_fixture.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/refused_port.h"
#include "tests/testutil/watchdog.h"
#include "tests/testutil/await_done.h"

namespace kavro::socket {
namespace {

using namespace std::chrono_literals;
using namespace clienttest;

class SocketClientLoop : public PanelLink {};

// Everything the callbacks saw, in the order they ran, and whether any ran off the loop or
// while another was still running.
struct Trace {
  std::mutex mu;
  std::vector<std::string> events;  // "connect", "close" and each message's "seq"
  std::vector<Error> echo_errors;
  std::atomic<int> running{0};
  std::atomic<bool> off_loop{false}, overlapped{false};

  void enter() {
    if (!loop::OnLoop()) off_loop = true;
    if (running.fetch_add(1) != 0) overlapped = true;
  }
  void leave() { running.fetch_sub(1); }
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

TEST_F(SocketClientLoop, ABurstOfMessagesIsHandledInArrivalOrderAndEchoedFromTheLoop) {
  constexpr int kBurst = 100;
  auto trace = std::make_shared<Trace>();
  auto c = NewClient(urlConfig(panel_.URL()), fastOptions());
  client_ = c;
  c->AddSubscriptionChannel(kPrivate);
  std::weak_ptr<Client> weak = c;
  c->SetOnConnect([trace](const Ctx&, const std::string&) {
    trace->enter();
    trace->add("connect");
    trace->leave();
  });
  c->SetOnClose([trace](const Ctx&, const std::string&) {
    trace->enter();
    trace->add("close");
    trace->leave();
  });
  c->SetOnMessage([trace, weak](const Ctx&, const json::Json& m) {
    trace->enter();
    // A handler that takes a moment: with one task per message, later ones would overtake it.
    std::this_thread::sleep_for(200us);
    std::string seq = std::to_string(m.value("seq", -1));
    trace->add(seq);
    // Sent from the loop: queued behind the earlier echoes, never waited for.
    if (auto c = weak.lock()) {
      Error err = c->SendMessage(Background(), json::OrderedJson{{"type", "echo"}, {"seq", m.value("seq", -1)}});
      std::lock_guard l(trace->mu);
      trace->echo_errors.push_back(err);
    }
    trace->leave();
  });
  c->Connect();
  ASSERT_TRUE(eventually([&] { return c->IsConnected(); }));
  for (int i = 0; i < kBurst; ++i) panel_.Push(kPrivate, "offer", json::Json{{"type", "t"}, {"seq", i}});
  ASSERT_TRUE(panel_.WaitForClientEvents(kBurst, kWait));
  panel_.DropAll();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(trace->mu);
    return !trace->events.empty() && trace->events.back() == "close";
  }));

  std::vector<std::string> want = {"connect"};
  for (int i = 0; i < kBurst; ++i) want.push_back(std::to_string(i));
  want.push_back("close");
  {
    std::lock_guard l(trace->mu);
    EXPECT_EQ(trace->events, want);
    EXPECT_EQ(trace->echo_errors, std::vector<Error>(kBurst));
  }
  EXPECT_FALSE(trace->off_loop);
  EXPECT_FALSE(trace->overlapped);
  // The echoes left in the order they were queued.
  auto echoes = panel_.ClientEvents();
  ASSERT_EQ(echoes.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(echoes[i].data, "{\"seq\":" + std::to_string(i) + ",\"type\":\"echo\"}") << i;
  }
}

TEST_F(SocketClientLoop, SendMessageQueuesItsFrameFromAnyThreadAndFailsWhileDown) {
  auto c = start();
  ASSERT_TRUE(rec_.WaitConnects(1));
  std::vector<Error> on_loop;
  Error off_loop = Error::New("not sent");
  std::thread other;
  // The thread off the loop sends while it holds a lock that a loop step waits for: a send that
  // waited for its write would hold both for ever.
  std::mutex shared;
  testutil::UnderWatchdog(60s, [&] {
    testutil::RunOnLoop([&] {
      on_loop.push_back(c->SendMessage(Background(), json::OrderedJson{{"type", "first"}}));
      on_loop.push_back(c->SendMessage(Background(), json::OrderedJson{{"type", "second"}}));
      other = std::thread([&] {
        std::lock_guard l(shared);
        loop::Post([&] { std::lock_guard held(shared); });
        off_loop = c->SendMessage(Background(), json::OrderedJson{{"type", "third"}});
      });
    });
    other.join();
  });
  EXPECT_EQ(on_loop, std::vector<Error>(2));
  EXPECT_FALSE(off_loop) << off_loop.text();
  ASSERT_TRUE(panel_.WaitForClientEvents(3, kWait));
  std::vector<json::Json> sent_events;
  for (const auto& e : panel_.ClientEvents()) sent_events.push_back(e.data);
  EXPECT_EQ(sent_events, (std::vector<json::Json>{R"({"type":"first"})", R"({"type":"second"})", R"({"type":"third"})"}));

  testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
  Error down;
  testutil::RunOnLoop([&] { down = c->SendMessage(Background(), json::OrderedJson{{"type", "late"}}); });
  EXPECT_EQ(down.text(), "not connected to Socket server");
  EXPECT_EQ(panel_.ClientEvents().size(), 3u);
}

// A stop asked on the loop, as a callback of the agent would, waits for nothing there: its
// completion runs on the loop once the close frame is out and onClose has run, exactly once per
// stop, a second stop included.
TEST_F(SocketClientLoop, AStopAskedOnTheLoopCompletesThereAfterTheCloseFrameAndOnClose) {
  auto trace = std::make_shared<Trace>();
  auto c = NewClient(urlConfig(panel_.URL()), fastOptions());
  client_ = c;
  c->AddSubscriptionChannel(kPrivate);
  c->SetOnConnect([trace](const Ctx&, const std::string&) { trace->add("connect"); });
  c->SetOnClose([trace](const Ctx&, const std::string&) { trace->add("close"); });
  c->Connect();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(trace->mu);
    return !trace->events.empty();
  }));
  std::promise<void> both;
  auto stops = std::make_shared<std::atomic<int>>(0);
  loop::Post([&, trace, stops] {
    for (const char* name : {"stopped 1", "stopped 2"}) {
      c->Stop([&, trace, stops, name](Error err) {
        if (!loop::OnLoop()) trace->off_loop = true;
        trace->add(std::string(name) + (err ? ": " + err.text() : ""));
        if (++*stops == 2) both.set_value();
      });
    }
    trace->add("asked");
  });
  ASSERT_EQ(both.get_future().wait_for(kWait), std::future_status::ready);
  testutil::DrainLoop();
  EXPECT_EQ(stops->load(), 2);
  EXPECT_FALSE(trace->off_loop.load());
  std::lock_guard l(trace->mu);
  EXPECT_EQ(trace->events, (std::vector<std::string>{"connect", "asked", "close", "stopped 1", "stopped 2"}));
  ASSERT_TRUE(panel_.WaitUntil([](const Standin& s) { return !s.Closes().empty(); }, kWait));
  EXPECT_EQ(panel_.Closes()[0].reason, "agent shutdown");
}

// The last reference to a client may go on a thread that holds a lock a loop step waits for: a
// stopped client, and one waiting before its next attempt, end without waiting for the loop.
TEST(SocketClientEnd, TheLastReferenceGoesWithoutWaitingForTheLoop) {
  testutil::RefusedPort refused;
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "waiting to retry");
    panelstandin::Standin panel;
    ASSERT_FALSE(panel.Start());
    Recorder rec;
    testutil::LogCapture log;
    Options o = fastOptions();
    o.timings.backoff_first = 1h;
    auto c = NewClient(urlConfig(stopped ? panel.URL() : "ws://127.0.0.1:" + std::to_string(refused.port()) + "/app/k"), o);
    rec.Attach(*c);
    c->Connect();
    if (stopped) {
      ASSERT_TRUE(rec.WaitConnects(1));
      testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    } else {
      ASSERT_TRUE(eventually([&] { return log.Count({"Retrying Socket connection"}) == 1; }));
    }
    std::weak_ptr<Client> gone = c;
    // Held by the loop's step too: the step may still be unlocking it when this round ends.
    auto shared = std::make_shared<std::mutex>();
    testutil::UnderWatchdog(60s, [&] {
      std::lock_guard l(*shared);
      loop::Post([shared] { std::lock_guard held(*shared); });
      c.reset();
    });
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
    EXPECT_LE(rec.Connects().size(), 1u);
  }
}

// A sender that keeps what it reports until the frame is out: SendMessageThen returns at once on
// any thread, and its completion runs once on the loop after the frame reached the socket; a
// send refused while down never runs it.
TEST_F(SocketClientLoop, SendMessageThenReportsTheWriteOnTheLoop) {
  auto c = start();
  ASSERT_TRUE(rec_.WaitConnects(1));
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    bool off_loop = false;
  };
  auto seen = std::make_shared<Seen>();
  auto note = [seen](std::string what) {
    return [seen, what](Error err) {
      std::lock_guard l(seen->mu);
      if (!loop::OnLoop()) seen->off_loop = true;
      seen->calls.push_back(what + ":" + err.text());
    };
  };
  EXPECT_FALSE(c->SendMessageThen(Background(), json::OrderedJson{{"type", "outcome"}}, note("outcome")));
  ASSERT_TRUE(panel_.WaitForClientEvents(1, kWait));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(seen->mu);
    return !seen->calls.empty();
  }));
  testutil::DrainLoop();
  testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
  Error down = c->SendMessageThen(Background(), json::OrderedJson{{"type", "late"}}, note("late"));
  EXPECT_EQ(down.text(), "not connected to Socket server");
  testutil::DrainLoop();
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->calls, std::vector<std::string>{"outcome:"});
  EXPECT_FALSE(seen->off_loop);
  EXPECT_EQ(panel_.ClientEvents().at(0).data, R"({"type":"outcome"})");
}

}  // namespace
}  // namespace kavro::socket
