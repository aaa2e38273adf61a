// The socket client against the panel stand-in over loopback, plain and TLS.
#include "socket/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/loop.h"
#include "tests/socket/client_fixture.h"
#include "tests/socket/helpers.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/testutil/await_done.h"

namespace kavro::socket {
namespace {

using namespace std::chrono_literals;
using namespace clienttest;
using panelstandin::Behaviour;
using panelstandin::Standin;
using sockettest::LogCapture;

class SocketClientTest : public PanelLink {};

TEST_F(SocketClientTest, HandshakeCarriesGatewayHeadersAndTheQueryUnchanged) {
  start({}, Config{panel_.URL(), "id-123", "secret-456"});
  ASSERT_TRUE(rec_.WaitConnects(1));
  auto hs = panel_.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/app/kavro-dev?protocol=7&client=js&version=8.4.0-RC2&flash=false");
  std::map<std::string, std::string> sent(hs[0].headers.begin(), hs[0].headers.end());
  // Canonical header spelling: each word one capital, the rest lower case.
  EXPECT_EQ(sent["Cf-Access-Client-Id"], "id-123");
  EXPECT_EQ(sent["Cf-Access-Client-Secret"], "secret-456");
}

TEST_F(SocketClientTest, AHostNameIsLookedUpOnTheWayToTheLink) {
  // "localhost" comes from the hosts file: the look-up never leaves the machine.
  std::string url = panel_.URL();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  testutil::DrainLoop();  // the process loop runs before the count is taken
  [[maybe_unused]] const size_t threads = sockettest::Threads(), pool = loop::PoolStats().pool_threads;
  auto c = start(fastOptions(), Config{url, "", ""});
  ASSERT_TRUE(rec_.WaitConnects(1));
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer's runtime may start a thread of its own
  // The look-up took a thread of the pool at most, and left no thread of its own behind.
  EXPECT_EQ(sockettest::Threads() - threads, loop::PoolStats().pool_threads - pool);
#endif
  EXPECT_FALSE(c->SendMessage(Background(), json::OrderedJson{{"type", "by name"}}));
  ASSERT_TRUE(panel_.WaitForClientEvents(1, kWait));
}

TEST_F(SocketClientTest, EmptyGatewayCredentialsSendNoHeaders) {
  start({}, Config{panel_.URL(), "", ""});
  ASSERT_TRUE(rec_.WaitConnects(1));
  auto hs = panel_.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_FALSE(hs[0].Header("Cf-Access-Client-Id"));
  EXPECT_FALSE(hs[0].Header("Cf-Access-Client-Secret"));
}

TEST_F(SocketClientTest, SubscribesLifecycleThenPrivateChannelOnTheWire) {
  auto c = NewClient(urlConfig(panel_.URL()), fastOptions());
  client_ = c;
  c->AddSubscriptionChannel("  agent.lifecycle \t");  // a duplicate once trimmed
  c->AddSubscriptionChannel("   ");
  c->AddSubscriptionChannel(kPrivate);
  c->AddSubscriptionChannel(kPrivate);
  EXPECT_EQ(c->Channels(), (std::vector<std::string>{"agent.lifecycle", kPrivate}));
  rec_.Attach(*c);
  c->Connect();
  ASSERT_TRUE(rec_.WaitConnects(1));
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(rec_.Connects(), panel_.SocketIDs());
  auto subs = framesNamed("pusher:subscribe");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].raw, "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"agent.lifecycle\"}}\n");
  EXPECT_EQ(subs[1].raw, "{\"event\":\"pusher:subscribe\",\"data\":{\"channel\":\"" + kPrivate + "\"}}\n");
}

TEST_F(SocketClientTest, SendMessageWrapsTheSortedPayloadAsAClientEvent) {
  // Before the link is up a message is refused, not queued for later (asked before the
  // connect, which on loopback may be up within a step of the loop).
  client_ = NewClient(Config{panel_.URL(), "", ""}, fastOptions());
  client_->AddSubscriptionChannel(kPrivate);
  rec_.Attach(*client_);
  json::OrderedJson early;
  early["type"] = "x";
  EXPECT_EQ(client_->SendMessage(Background(), early).text(), "not connected to Socket server");
  client_->Connect();
  auto c = client_;
  ASSERT_TRUE(rec_.WaitConnects(1));

  json::OrderedJson payload;
  payload["type"] = "kavro_agent.presence.heartbeat";
  payload["b"] = json::OrderedJson{{"z", 1}, {"y", "<&>"}};
  payload["a"] = 1.5;
  ASSERT_FALSE(c->SendMessage(Background(), payload));
  ASSERT_TRUE(panel_.WaitForClientEvents(1, kWait));
  auto ev = panel_.ClientEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].raw,
            "{\"event\":\"client-kavro-agent\",\"channel\":\"agent.lifecycle\",\"data\":"
            "\"{\\\"a\\\":1.5,\\\"b\\\":{\\\"z\\\":1,\\\"y\\\":\\\"\\\\u003c\\\\u0026\\\\u003e\\\"},"
            "\\\"type\\\":\\\"kavro_agent.presence.heartbeat\\\"}\"}\n");
}

TEST_F(SocketClientTest, SendFailsUntilEverySubscriptionIsConfirmed) {
  Behaviour b;
  b.withhold_subscriptions = {kPrivate};
  panel_.SetBehaviour(b);
  LogCapture log;
  auto c = start();
  // The socket is open and the lifecycle channel confirmed, the private one never is.
  ASSERT_TRUE(panel_.WaitUntil([](const Standin& s) {
    int n = 0;
    for (auto& f : s.Frames()) n += f.event == "pusher:subscribe";
    return n >= 2;
  }, kWait));
  EXPECT_EQ(c->SendMessage(Background(), json::OrderedJson{{"type", "x"}}).text(), "not connected to Socket server");
  EXPECT_FALSE(c->IsConnected());
  // The unconfirmed subscription fails the attempt at its read deadline and the client retries.
  ASSERT_TRUE(panel_.WaitUntil([](const Standin& s) { return s.Accepted() >= 2; }, kWait));
  EXPECT_TRUE(rec_.Connects().empty());
  EXPECT_TRUE(panel_.ClientEvents().empty());
  EXPECT_NE(log.Text().find("msg=\"Failed to connect to Socket server\" error=\"read: i/o timeout\""), std::string::npos)
      << log.Text();
}

TEST_F(SocketClientTest, ServerEventsReachTheMessageCallbackDecoded) {
  start();
  ASSERT_TRUE(rec_.WaitConnects(1));
  struct Case {
    const char* event;
    json::Json data;
    std::optional<json::Json> want;  // nullopt: dropped
  } cases[] = {
      {"custom", json::Json{{"type", "kavro_agent.update.offer"}, {"v", 1}},
       json::Json{{"type", "kavro_agent.update.offer"}, {"v", 1}, {"channel", kPrivate}}},
      {"custom", R"({"type":"t","n":[1,2]})", json::Json{{"type", "t"}, {"n", {1, 2}}, {"channel", kPrivate}}},
      {"custom", "{}", json::Json{{"event", "custom"}, {"channel", kPrivate}}},
      {"named", R"({"event":"replaced","channel":"kept"})", json::Json{{"event", "named"}, {"channel", "kept"}}},
      {"dropped", "null", std::nullopt},
      {"dropped", 5, std::nullopt},
      {"dropped", json::Json::array({1}), std::nullopt},
      {"dropped", "[1]", std::nullopt},
      {"dropped", "not json", std::nullopt},
      {"dropped", nullptr, std::nullopt},
  };
  std::vector<json::Json> want;
  for (const auto& c : cases) {
    panel_.Push(kPrivate, c.event, c.data);
    if (c.want) want.push_back(*c.want);
  }
  // A last event shows that every earlier one has been handled.
  panel_.Push(kPrivate, "sentinel", json::Json{{"type", "sentinel"}});
  want.push_back(json::Json{{"type", "sentinel"}, {"channel", kPrivate}});
  // Handled in arrival order: once the sentinel is in, a dropped event that wrongly got through
  // is in too.
  const json::Json& sentinel = want.back();
  ASSERT_TRUE(eventually([&] {
    auto m = rec_.Messages();
    return std::find(m.begin(), m.end(), sentinel) != m.end();
  }));
  auto got = rec_.Messages();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(SocketClientTest, PusherPingIsAnsweredWithPong) {
  start();
  ASSERT_TRUE(rec_.WaitConnects(1));
  panel_.SendPing();
  ASSERT_TRUE(panel_.WaitUntil([](const Standin& s) {
    for (auto& f : s.Frames())
      if (f.event == "pusher:pong") return true;
    return false;
  }, kWait));
  auto pongs = framesNamed("pusher:pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].raw, "{\"event\":\"pusher:pong\",\"data\":{}}\n");
}

TEST_F(SocketClientTest, StopSendsTheCloseFrameAndReportsTheCloseOnce) {
  // Timers on a manual clock: after Stop none may be left armed, or another attempt would follow.
  ManualTime time;
  Options o = fastOptions();
  o.time = &time;
  auto c = start(o);
  ASSERT_TRUE(rec_.WaitConnects(1));
  testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
  EXPECT_FALSE(c->IsConnected());
  ASSERT_TRUE(rec_.WaitCloses(1));
  ASSERT_TRUE(panel_.WaitUntil([](const Standin& s) { return !s.Closes().empty(); }, kWait));
  auto closes = panel_.Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 1000);
  EXPECT_EQ(closes[0].reason, "agent shutdown");
  testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
  testutil::DrainLoop();  // a second close callback would have been queued by now
  EXPECT_EQ(time.Pending(), 0u);
  EXPECT_EQ(rec_.Closes(), rec_.Connects());
  EXPECT_EQ(c->SendMessage(Background(), json::OrderedJson{{"type", "x"}}).text(), "not connected to Socket server");
  EXPECT_EQ(panel_.Accepted(), 1u);  // no attempt after Stop
}

TEST_F(SocketClientTest, StopEndsEveryStateWithoutAnotherAttempt) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool connect;
  } cases[] = {
      {"never connected", {}, false},
      {"pending confirmation", withholdConnection(), true},
      {"waiting to retry", closeDuringHandshake(), true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Standin panel;
    ASSERT_FALSE(panel.Start());
    panel.SetBehaviour(tc.behaviour);
    // On a manual clock, with the dial's own limits beyond the 60 s waits: the next deadline
    // shows when the attempt waits for the confirmation or to retry, and an attempt under way
    // shows as a timer armed.
    ManualTime time;
    Options o = fastOptions();
    o.time = &time;
    o.timings.tcp_connect = 120s;
    o.timings.handshake = 120s;
    o.timings.confirmation_wait = 60s;
    o.timings.backoff_first = 60s;
    auto c = NewClient(urlConfig(panel.URL()), o);
    if (tc.connect) {
      c->Connect();
      ASSERT_TRUE(panel.WaitUntil([](const Standin& s) { return !s.Handshakes().empty(); }, kWait));
      ASSERT_TRUE(eventually([&] { return time.NextDeadline() == time.Now() + 60s; }));
    }
    auto stopped = std::async(std::launch::async, [c] {
      testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    });
    ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
    c->Connect();  // no effect after Stop
    testutil::DrainLoop();
    EXPECT_EQ(time.Pending(), 0u);
    EXPECT_EQ(panel.Accepted(), tc.connect ? 1u : 0u);
    EXPECT_FALSE(c->IsConnected());
  }
}

TEST_F(SocketClientTest, ReconnectsAfterTheServerDropsTheLink) {
  auto c = start();
  ASSERT_TRUE(rec_.WaitConnects(1));
  panel_.DropAll();
  ASSERT_TRUE(rec_.WaitCloses(1));
  ASSERT_TRUE(rec_.WaitConnects(2));
  auto ids = panel_.SocketIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(rec_.Closes(), std::vector<std::string>{ids[0]});
  EXPECT_EQ(rec_.Connects(), ids);
  EXPECT_FALSE(c->SendMessage(Background(), json::OrderedJson{{"type", "after"}}));
  ASSERT_TRUE(panel_.WaitForClientEvents(1, kWait));
  EXPECT_EQ(panel_.ClientEvents()[0].session, 2u);
}

TEST_F(SocketClientTest, KeepAliveHoldsAnIdleLinkAndASilentServerIsDetected) {
  struct Case {
    const char* name;
    int silent_after_frames;
    bool expect_reconnect;
  } cases[] = {{"answering pings", -1, false}, {"silent after subscribing", 2, true}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Standin panel;
    ASSERT_FALSE(panel.Start());
    Behaviour b;
    b.silent_after_frames = tc.silent_after_frames;
    panel.SetBehaviour(b);
    Recorder rec;
    Options o = fastOptions();
    o.timings.read_deadline = 800ms;
    o.timings.ping_period = 250ms;
    auto c = NewClient(urlConfig(panel.URL()), o);
    c->AddSubscriptionChannel(kPrivate);
    rec.Attach(*c);
    c->Connect();
    ASSERT_TRUE(rec.WaitConnects(1));
    // No Pusher traffic at all. A silent server is dropped at the read deadline and the client
    // comes back; one that answers pongs is pinged on past two read deadlines (six pings).
    if (tc.expect_reconnect) {
      EXPECT_TRUE(eventually([&] { return panel.Accepted() > 1 && !rec.Closes().empty(); })) << panel.Accepted();
    } else {
      EXPECT_TRUE(panel.WaitUntil([](const Standin& s) { return s.Pings() >= 6; }, kWait)) << panel.Pings();
      EXPECT_EQ(panel.Accepted(), 1u);
      EXPECT_TRUE(rec.Closes().empty());
    }
    testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    panel.Stop();
  }
}

TEST_F(SocketClientTest, ConfirmationAfterUnrelatedFramesIsFound) {
  Behaviour b;
  b.frames_before_confirmation = {R"({"event":"pusher:error","data":{"code":4200}})", "garbage", R"([1,2])",
                                  R"({"event":5})"};
  panel_.SetBehaviour(b);
  start();
  ASSERT_TRUE(rec_.WaitConnects(1));
  EXPECT_EQ(rec_.Connects(), panel_.SocketIDs());
}

TEST_F(SocketClientTest, BadConfirmationsFailTheAttempt) {
  struct Case {
    json::Json data;
    std::string error;
  } cases[] = {
      {json::Json{{"socket_id", "1.2"}}, "unexpected pusher connection payload"},
      {R"({"activity_timeout":120})", "missing socket id from socket server"},
      {R"({"socket_id":""})", "missing socket id from socket server"},
      {"null", "missing socket id from socket server"},
      {R"({"socket_id":12})", "decode pusher connection data: socket_id is not a string"},
      {"{", "decode pusher connection data: "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    Standin panel;
    ASSERT_FALSE(panel.Start());
    Behaviour b;
    b.connection_data = tc.data;
    panel.SetBehaviour(b);
    LogCapture log;
    Recorder rec;
    auto c = NewClient(urlConfig(panel.URL()), fastOptions());
    rec.Attach(*c);
    c->Connect();
    ASSERT_TRUE(panel.WaitUntil([](const Standin& s) { return s.Accepted() >= 2; }, kWait));
    testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    EXPECT_TRUE(rec.Connects().empty());
    EXPECT_NE(log.Text().find("msg=\"Failed to connect to Socket server\" error=\"" + tc.error), std::string::npos)
        << log.Text();
  }
}

// Faults of the server: none may crash the client; each either leaves the link as it is or
// ends it and the client comes back.
TEST_F(SocketClientTest, ServerFaultsAreSurvived) {
  struct Case {
    const char* name;
    std::function<void(Standin&)> fault;
    bool link_survives;
  } cases[] = {
      {"garbage text frames", [](Standin& s) { s.SendText("}{ not json"); s.SendText(""); s.SendText(R"({"event":[]})"); }, true},
      {"broken framing", [](Standin& s) { s.SendBrokenFraming(); }, false},
      {"oversized frame", [](Standin& s) { s.SendText("\"" + std::string(kMaxInboundMessageBytes + 10, 'x') + "\""); }, false},
      {"dropped link", [](Standin& s) { s.DropAll(); }, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Standin panel;
    ASSERT_FALSE(panel.Start());
    Recorder rec;
    auto c = NewClient(urlConfig(panel.URL()), fastOptions());
    c->AddSubscriptionChannel(kPrivate);
    rec.Attach(*c);
    c->Connect();
    ASSERT_TRUE(rec.WaitConnects(1));
    tc.fault(panel);
    if (!tc.link_survives) {
      ASSERT_TRUE(rec.WaitConnects(2));
      EXPECT_EQ(rec.Closes().size(), 1u);
    }
    // The link (old or new) still carries events both ways. On a link that survives the fault
    // the event comes behind it: once it is in, the fault has been read.
    panel.Push(kPrivate, "after", json::Json{{"type", "after"}});
    ASSERT_TRUE(rec.WaitMessages(1));
    if (tc.link_survives) {
      EXPECT_EQ(panel.Accepted(), 1u);
      EXPECT_TRUE(rec.Closes().empty());
    }
    EXPECT_FALSE(c->SendMessage(Background(), json::OrderedJson{{"type", "after"}}));
    EXPECT_TRUE(panel.WaitForClientEvents(1, kWait));
    testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    panel.Stop();
  }
}

TEST_F(SocketClientTest, FailedAttemptsAreRetried) {
  sockettest::ConnectProxy refusing(true);
  sockettest::RefusedPort refused;
  struct Case {
    const char* name;
    std::function<void(Standin&)> setup;
    std::string url;  // empty: the stand-in
    std::string proxy;
    std::string error;
  } cases[] = {
      {"closed mid-handshake", [](Standin& s) { s.SetBehaviour(closeDuringHandshake()); }, "", "",
       "websocket handshake: end of stream"},
      {"connection refused", nullptr, "ws://127.0.0.1:" + std::to_string(refused.port()) + "/app/k", "",
       "connect: connection refused"},
      {"proxy refuses the tunnel", nullptr, "ws://panel.test:1/app/k", "http://127.0.0.1:" + std::to_string(refusing.port()),
       "proxy refused the tunnel: 403 Forbidden"},
      {"wrong application key", nullptr, "", "", "websocket: close 4001"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Standin panel;
    ASSERT_FALSE(panel.Start());
    if (tc.setup) tc.setup(panel);
    LogCapture log;
    Options o = fastOptions();
    o.getenv = [proxy = tc.proxy](const std::string& k) { return k == "HTTP_PROXY" ? proxy : ""; };
    std::string url = tc.url;
    if (std::string(tc.name) == "wrong application key") {
      url = "ws://127.0.0.1:" + std::to_string(panel.Port()) + "/app/other?protocol=7";
    } else if (url.empty()) {
      url = panel.URL();
    }
    Recorder rec;
    auto c = NewClient(urlConfig(url), o);
    rec.Attach(*c);
    c->Connect();
    // Three failures logged: the client keeps trying.
    eventually([&] { return count(log.Text(), "Retrying Socket connection") >= 3; });
    testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
    EXPECT_TRUE(rec.Connects().empty());
    auto t = log.Text();
    EXPECT_GE(count(t, "Failed to connect to Socket server"), 3u) << t;
    EXPECT_NE(t.find(tc.error), std::string::npos) << t;
  }
  auto reqs = refusing.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "CONNECT panel.test:1 HTTP/1.1");
}

TEST_F(SocketClientTest, ConnectsThroughAnHTTPProxyTunnel) {
  sockettest::ConnectProxy proxy(false, {{"panel.test", "127.0.0.1"}});
  Options o = fastOptions();
  o.getenv = [port = proxy.port()](const std::string& k) -> std::string {
    if (k == "http_proxy") return "me:pw@127.0.0.1:" + std::to_string(port);
    if (k == "NO_PROXY") return "other.test";
    return "";
  };
  std::string url = panel_.URL();
  url.replace(url.find("127.0.0.1"), 9, "panel.test");
  start(o, urlConfig(url));
  ASSERT_TRUE(rec_.WaitConnects(1));
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "CONNECT panel.test:" + std::to_string(panel_.Port()) + " HTTP/1.1\r\nHost: panel.test:" +
                         std::to_string(panel_.Port()) + "\r\nProxy-Authorization: Basic bWU6cHc=");
  auto hs = panel_.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].Header("Host"), "panel.test:" + std::to_string(panel_.Port()));
  EXPECT_FALSE(client_->SendMessage(Background(), json::OrderedJson{{"type", "via proxy"}}));
  EXPECT_TRUE(panel_.WaitForClientEvents(1, kWait));
  testutil::AwaitDone([&](auto done) { client_->Stop(std::move(done)); });
}

TEST(SocketClientTLS, VerifiesTheServerAgainstTrustedRoots) {
  auto pki = sockettest::MakePKI("IP:127.0.0.1,DNS:localhost");
  ASSERT_TRUE(pki.ok()) << pki.error().text();
  auto named = sockettest::MakePKI("DNS:panel.other");
  ASSERT_TRUE(named.ok()) << named.error().text();
  struct Case {
    const char* name;
    sockettest::TestPKI* server;
    std::string host;
    bool trust;
    std::string error;  // empty: connects
  } cases[] = {
      {"address in the certificate", pki->get(), "127.0.0.1", true, ""},
      {"name in the certificate", pki->get(), "localhost", true, ""},
      {"unknown authority", pki->get(), "127.0.0.1", false, "tls handshake: certificate verify failed"},
      {"other host name", named->get(), "localhost", true, "tls handshake: certificate verify failed"},
      {"other address", named->get(), "127.0.0.1", true, "tls handshake: certificate verify failed"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    panelstandin::Options po;
    po.tls_cert_file = tc.server->cert_file;
    po.tls_key_file = tc.server->key_file;
    Standin panel(po);
    ASSERT_FALSE(panel.Start());
    std::string url = panel.URL();
    ASSERT_EQ(url.rfind("wss://127.0.0.1:", 0), 0u) << url;
    url.replace(6, 9, tc.host);
    Options o = fastOptions();
    if (tc.trust) o.extra_ca_pem = (*pki)->ca_pem + (*named)->ca_pem;
    LogCapture log;
    Recorder rec;
    auto c = NewClient({url, "tls-id", ""}, o);
    rec.Attach(*c);
    c->Connect();
    if (tc.error.empty()) {
      ASSERT_TRUE(rec.WaitConnects(1));
      EXPECT_FALSE(c->SendMessage(Background(), json::OrderedJson{{"type", "over tls"}}));
      ASSERT_TRUE(panel.WaitForClientEvents(1, kWait));
      EXPECT_EQ(panel.Handshakes()[0].Header("Cf-Access-Client-Id"), "tls-id");
      testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
      ASSERT_TRUE(panel.WaitUntil([](const Standin& s) { return !s.Closes().empty(); }, kWait));
      EXPECT_EQ(panel.Closes()[0].reason, "agent shutdown");
    } else {
      ASSERT_TRUE(panel.WaitUntil([](const Standin& s) { return s.Accepted() >= 2; }, kWait));
      testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
      EXPECT_TRUE(rec.Connects().empty());
      EXPECT_TRUE(panel.Handshakes().empty());  // nothing passed the TLS layer
      EXPECT_NE(log.Text().find(tc.error), std::string::npos) << log.Text();
    }
  }
}

TEST(SocketClientResources, DescriptorsAndThreadsStayFlatOverReconnections) {
  // bench/socket_reconnect.sh asks for more rounds and reads the figures printed below.
  size_t rounds = 100;
  if (const char* env = std::getenv("KAVRO_SOCKET_RECONNECTIONS")) rounds = std::max<size_t>(1, std::strtoul(env, nullptr, 10));
  Standin panel;
  ASSERT_FALSE(panel.Start());
  testutil::DrainLoop();  // the process loop runs before the count is taken
  // The client starts no thread at all: every count taken while it runs stays at this one.
  const size_t threads = sockettest::Threads();
  size_t most_threads = threads;
  auto sample = [&] { most_threads = std::max(most_threads, sockettest::Threads()); };
  Recorder rec;
  Options o = fastOptions();
  o.timings.backoff_first = 1ms;
  o.timings.backoff_max = 1ms;
  auto c = NewClient(urlConfig(panel.URL()), o);
  c->AddSubscriptionChannel(kPrivate);
  rec.Attach(*c);
  c->Connect();
  ASSERT_TRUE(rec.WaitConnects(1));
  sample();
  // Descriptors of a dropped connection are released on the loop soon after the drop: wait
  // until the count is back, and report the count of that moment (a leak never gets back and
  // fails after 10 s).
  auto settle = [&](size_t fds) {
    size_t now = 0;
    testutil::Eventually([&] { return (now = sockettest::OpenFds()) <= fds; }, 10s, 10ms);
    return now;
  };
  const size_t fds = sockettest::OpenFds(), rss = sockettest::ResidentKiB();
  auto start = Clock::now();
  for (size_t i = 2; i <= rounds + 1; ++i) {
    panel.DropAll();
    ASSERT_TRUE(rec.WaitConnects(i)) << "reconnection " << i;
    sample();
  }
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(rec.WaitCloses(rounds));
  const size_t fds_after = settle(fds);
  sample();
  const size_t threads_after = sockettest::Threads();
  std::printf("socket-reconnect rounds=%zu fds_before=%zu fds_after=%zu threads_before=%zu threads_after=%zu "
              "rss_kib_before=%zu rss_kib_after=%zu ms_per_reconnect=%.2f\n",
              rounds, fds, fds_after, threads, threads_after, rss, sockettest::ResidentKiB(),
              std::chrono::duration<double, std::milli>(elapsed).count() / static_cast<double>(rounds));
  EXPECT_LE(fds_after, fds);
  EXPECT_EQ(most_threads, threads);
  testutil::AwaitDone([&](auto done) { c->Stop(std::move(done)); });
  // Stop returns once the close callback of the last connection has run.
  EXPECT_EQ(rec.Closes().size(), rounds + 1);
  EXPECT_EQ(sockettest::Threads(), threads);
}

}  // namespace
}  // namespace kavro::socket
