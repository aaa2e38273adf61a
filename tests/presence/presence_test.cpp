#include "presence/presence.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/fs.h"
#include "core/loop.h"
#include "socket/catalogue.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"

namespace kavro::presence {
namespace {

using namespace std::chrono_literals;

// Records every payload and the context it was sent with; can refuse chosen event types.
class RecordingSender : public socket::Sender {
 public:
  struct Sent {
    Ctx ctx;
    json::OrderedJson payload;
    Clock::time_point at;
  };
  bool IsConnected() const override { return true; }
  Error SendMessage(const Ctx& ctx, const json::OrderedJson& payload) override {
    std::lock_guard lk(mu_);
    sent_.push_back({ctx, payload, Clock::now()});
    cv_.notify_all();
    if (refuse_.count(payload.value("type", ""))) return Error::New("not connected to Socket server");
    return {};
  }
  void Refuse(std::string_view type) {
    std::lock_guard lk(mu_);
    refuse_.insert(std::string(type));
  }
  std::vector<Sent> OfType(std::string_view type) const {
    std::lock_guard lk(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (s.payload.value("type", "") == type) out.push_back(s);
    return out;
  }
  size_t Count(std::string_view type) const { return OfType(type).size(); }
  size_t Total() const {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  // Waits until at least n events of type were sent.
  bool WaitFor(std::string_view type, size_t n, Duration timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t c = 0;
      for (const auto& s : sent_) c += s.payload.value("type", "") == type;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::set<std::string> refuse_;
};

System fakeSystem(std::map<std::string, std::string> files = {}) {
  System sys;
  sys.ReadFile = [files](const std::string& path) -> Result<std::string> {
    if (auto it = files.find(path); it != files.end()) return it->second;
    return Error::WithCause("open " + path + ": no such file or directory", fs::ErrNotExist());
  };
  sys.Hostname = [] { return std::string("router-sys"); };
  sys.Platform = [](platform::InfoDone done) { done(platform::Info{"mipsel_24kc", "23.05.3"}); };
  sys.Random = [](uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0xa0 + i);
    return true;
  };
  return sys;
}

const std::string kOpenWrtRelease =
    "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\nDISTRIB_DESCRIPTION='OpenWrt 23.05.3 r23809-234f1a2efa'\n";

TEST(PresenceSystem, OSDescription) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* want;
  };
  const Case cases[] = {
      {"openwrt description", {{"/etc/openwrt_release", kOpenWrtRelease}}, "OpenWrt 23.05.3 r23809-234f1a2efa"},
      {"openwrt file without description ignores os-release",
       {{"/etc/openwrt_release", "DISTRIB_RELEASE='23.05.3'\n"}, {"/etc/os-release", "PRETTY_NAME=\"Debian\"\n"}},
       "linux"},
      {"os-release only when openwrt_release is unreadable",
       {{"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"}},
       "Debian GNU/Linux 12 (bookworm)"},
      {"os-release without PRETTY_NAME", {{"/etc/os-release", "NAME=x\n"}}, "linux"},
      {"nothing readable", {}, "linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(OSDescription(fakeSystem(c.files)), c.want) << c.name;
}

// "boot-" followed by count or more characters, all of them in charset.
bool bootIDShape(const std::string& id, std::string_view charset, size_t count, bool exact) {
  if (id.rfind("boot-", 0) != 0) return false;
  std::string rest = id.substr(5);
  if (exact ? rest.size() != count : rest.size() < count) return false;
  return rest.find_first_not_of(charset) == std::string::npos;
}

TEST(PresenceSystem, BootID) {
  EXPECT_EQ(NewBootID(fakeSystem().Random), "boot-a0a1a2a3a4a5a6a7");
  std::string fallback = NewBootID([](uint8_t*, size_t) { return false; });
  EXPECT_TRUE(bootIDShape(fallback, "0123456789", 18, false)) << fallback;
  std::string real1 = NewClient({}, DefaultSystem())->BootID();
  std::string real2 = NewBootID(DefaultSystem().Random);
  EXPECT_TRUE(bootIDShape(real1, "0123456789abcdef", 16, true)) << real1;
  EXPECT_NE(real1, real2);
}

TEST(PresenceConfig, DefaultsAndEnabled) {
  auto sender = std::make_shared<RecordingSender>();
  struct Case {
    const char* name;
    std::string token;
    bool with_sender;
    bool enabled;
  };
  for (const Case& c : {Case{"token and sender", "agent-1", true, true}, Case{"blank token", " \t", true, false},
                        Case{"no sender", "agent-1", false, false}}) {
    Config cfg;
    cfg.RegistrationToken = c.token;
    if (c.with_sender) cfg.SocketSender = sender;
    EXPECT_EQ(NewClient(cfg, fakeSystem())->Enabled(), c.enabled) << c.name;
  }

  Config cfg;
  cfg.Hostname = "  ";
  auto blank = NewClient(cfg, fakeSystem());
  EXPECT_EQ(blank->config().Hostname, "router-sys");
  EXPECT_EQ(blank->config().HeartbeatInterval, 25s);
  netinfo::Info none{"x", "y"};
  blank->config().ResolveNetworkInfo(Background(), [&none](netinfo::Info i) { none = std::move(i); });
  EXPECT_EQ(none.LANIP, "");
  EXPECT_EQ(none.PublicIP, "");
  cfg.Hostname = " gw-office ";
  cfg.HeartbeatInterval = 10s;
  EXPECT_EQ(NewClient(cfg, fakeSystem())->config().Hostname, "gw-office");
  EXPECT_EQ(NewClient(cfg, fakeSystem())->config().HeartbeatInterval, 10s);
  cfg.HeartbeatInterval = -1s;
  EXPECT_EQ(NewClient(cfg, fakeSystem())->config().HeartbeatInterval, 25s);
}

// A presence client on a recording sender, with a fast heartbeat and addresses the test sets.
class PresenceFlow : public ::testing::Test {
 protected:
  struct Addresses {
    std::mutex mu;
    netinfo::Info info{"192.168.1.1", "203.0.113.7"};
    std::vector<Ctx> asked;
  };
  std::shared_ptr<Client> make(Duration interval = 100ms, TimeSource* time = nullptr,
                               std::function<void(platform::InfoDone)> detect = nullptr) {
    Config cfg;
    cfg.RegistrationToken = "  agent-0123456789abcdef0123456789abcdef\n";
    cfg.AgentVersion = "1.4.2";
    cfg.Hostname = "gw-office";
    cfg.Capabilities = {"kproxy", "scan", "tuya", "backup"};
    cfg.HeartbeatInterval = interval;
    cfg.SocketSender = sender_;
    cfg.Time = time;
    auto addrs = addrs_;
    cfg.ResolveNetworkInfo = [addrs](const Ctx& ctx, netinfo::Resolver::InfoDone done) {
      netinfo::Info info;
      {
        std::lock_guard lk(addrs->mu);
        addrs->asked.push_back(ctx);
        info = addrs->info;
      }
      done(info);
    };
    System sys = fakeSystem({{"/etc/openwrt_release", kOpenWrtRelease}});
    if (detect) sys.Platform = std::move(detect);
    client_ = NewClient(cfg, sys);
    return client_;
  }
  void TearDown() override {
    if (client_) client_->Stop();
  }
  // Heartbeats sent while the manual clock moves on by d. The test's look-up answers at once, so
  // whatever a heartbeat tick starts is sent before the step returns.
  size_t heartbeatsDuring(Duration d) {
    size_t before = sender_->Count(panel::kTypePresenceHeartbeat);
    time_.Advance(d);
    return sender_->Count(panel::kTypePresenceHeartbeat) - before;
  }

  ManualTime time_;  // for the clients made with it; outlives them
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<Addresses> addrs_ = std::make_shared<Addresses>();
  std::shared_ptr<Client> client_;
};

TEST_F(PresenceFlow, EventsCarryExactlyTheirKeys) {
  auto c = make();
  auto [ctx, cancel] = WithCancel(Background());
  c->SocketConnected(ctx, " 123.456 ");
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceHeartbeat, 1));
  c->SocketDisconnected(ctx, "123.456");
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceDisconnected, 1));
  cancel();

  const std::string boot = "boot-a0a1a2a3a4a5a6a7";
  const std::string tok = "agent-0123456789abcdef0123456789abcdef";
  auto reg = sender_->OfType(panel::kTypeRegister);
  auto con = sender_->OfType(panel::kTypePresenceConnected);
  auto hb = sender_->OfType(panel::kTypePresenceHeartbeat);
  auto dis = sender_->OfType(panel::kTypePresenceDisconnected);
  ASSERT_EQ(reg.size(), 1u);
  ASSERT_EQ(con.size(), 1u);
  ASSERT_GE(hb.size(), 1u);
  ASSERT_EQ(dis.size(), 1u);
  EXPECT_EQ(json::Encode(reg[0].payload),
            R"({"capabilities":["kproxy","scan","tuya","backup"],"hostname":"gw-office","lan_ip":"192.168.1.1",)"
            R"("openwrt_release":"23.05.3","os":"OpenWrt 23.05.3 r23809-234f1a2efa","package_arch":"mipsel_24kc",)"
            R"("public_ip":"203.0.113.7","token":")" + tok + R"(","type":"kavro_agent.register","version":"1.4.2"})");
  EXPECT_EQ(json::Encode(con[0].payload),
            R"({"agent_version":"1.4.2","boot_id":")" + boot + R"(","capabilities":["kproxy","scan","tuya","backup"],)"
            R"("hostname":"gw-office","lan_ip":"192.168.1.1","openwrt_release":"23.05.3",)"
            R"("os":"OpenWrt 23.05.3 r23809-234f1a2efa","package_arch":"mipsel_24kc","public_ip":"203.0.113.7",)"
            R"("token":")" + tok + R"(","type":"kavro_agent.presence.connected"})");
  EXPECT_EQ(json::Encode(hb[0].payload),
            R"({"boot_id":")" + boot + R"(","lan_ip":"192.168.1.1","openwrt_release":"23.05.3",)"
            R"("package_arch":"mipsel_24kc","public_ip":"203.0.113.7","token":")" + tok +
                R"(","type":"kavro_agent.presence.heartbeat"})");
  EXPECT_EQ(json::Encode(dis[0].payload),
            R"({"boot_id":")" + boot + R"(","lan_ip":"192.168.1.1","public_ip":"203.0.113.7","token":")" + tok +
                R"(","type":"kavro_agent.presence.disconnected"})");

  // Registration and the disconnected event travel with the socket's context; heartbeats
  // with their own, which the socket's cancellation does not end.
  EXPECT_EQ(reg[0].ctx, ctx);
  EXPECT_EQ(con[0].ctx, ctx);
  EXPECT_EQ(dis[0].ctx, ctx);
  EXPECT_NE(hb[0].ctx, ctx);
  std::lock_guard lk(addrs_->mu);
  ASSERT_GE(addrs_->asked.size(), 3u);
  EXPECT_EQ(addrs_->asked[0], ctx);  // the connect sequence resolves under the socket's context
}


TEST_F(PresenceFlow, BlankIdOrDisabledClientDoNothing) {
  auto c = make(100ms, &time_);
  c->SocketConnected(Background(), " \t ");
  Config off;
  off.SocketSender = sender_;  // no token
  off.Time = &time_;
  auto disabled = NewClient(off, fakeSystem());
  disabled->SocketConnected(Background(), "A");
  disabled->SocketDisconnected(Background(), "A");
  c->SocketDisconnected(Background(), "");
  // The test's look-up answers at once: what the calls started has been sent by now, and nothing
  // was armed for later.
  EXPECT_EQ(time_.Pending(), 0u);
  EXPECT_EQ(sender_->Total(), 0u);
}

TEST_F(PresenceFlow, StaleCloseIsIgnoredAndNewerConnectReplacesHeartbeats) {
  auto c = make(100ms, &time_);
  c->SocketConnected(Background(), "A");
  EXPECT_EQ(heartbeatsDuring(100ms), 1u);
  c->SocketConnected(Background(), "B");
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceConnected, 2));
  c->SocketDisconnected(Background(), "A");   // no longer current
  c->SocketDisconnected(Background(), " B");  // ids are compared exactly
  EXPECT_EQ(heartbeatsDuring(400ms), 4u);
  EXPECT_EQ(sender_->Count(panel::kTypePresenceDisconnected), 0u);

  c->SocketDisconnected(Background(), "B");
  EXPECT_TRUE(sender_->WaitFor(panel::kTypePresenceDisconnected, 1));
  // Had A's heartbeats survived B's connect, they would go on here.
  EXPECT_EQ(time_.Pending(), 0u);
  EXPECT_EQ(heartbeatsDuring(500ms), 0u);
}

// The platform is detected without waiting for it; nothing goes out before it is known, so no
// event ever carries an empty architecture.
TEST_F(PresenceFlow, EventsWaitForThePlatform) {
  platform::InfoDone detected;
  auto c = make(100ms, nullptr, [&](platform::InfoDone done) { detected = std::move(done); });
  ASSERT_TRUE(detected) << "detection starts with the client";
  EXPECT_EQ(c->PlatformInfo().PackageArch, "");
  c->SocketConnected(Background(), "A");
  EXPECT_EQ(sender_->Count(panel::kTypeRegister), 0u);
  {
    std::lock_guard lk(addrs_->mu);
    EXPECT_TRUE(addrs_->asked.empty()) << "the address look-up waits for the platform too";
  }
  detected(platform::Info{"aarch64_cortex-a53", "24.10.0"});
  ASSERT_TRUE(sender_->WaitFor(panel::kTypeRegister, 1));
  auto reg = sender_->OfType(panel::kTypeRegister);
  EXPECT_EQ(reg[0].payload["package_arch"], "aarch64_cortex-a53");
  EXPECT_EQ(reg[0].payload["openwrt_release"], "24.10.0");
  EXPECT_EQ(c->PlatformInfo().PackageArch, "aarch64_cortex-a53");
}

TEST_F(PresenceFlow, FailedRegistrationStartsNoHeartbeats) {
  struct Case {
    std::string_view refused;
    size_t connected_sent;
  };
  for (const Case& k : {Case{panel::kTypeRegister, 0}, Case{panel::kTypePresenceConnected, 1}}) {
    sender_ = std::make_shared<RecordingSender>();
    sender_->Refuse(k.refused);
    auto c = make(100ms, &time_);
    c->SocketConnected(Background(), "A");
    ASSERT_TRUE(sender_->WaitFor(panel::kTypeRegister, 1));
    EXPECT_EQ(time_.Pending(), 0u) << k.refused;
    EXPECT_EQ(heartbeatsDuring(400ms), 0u) << k.refused;
    EXPECT_EQ(sender_->Count(panel::kTypePresenceConnected), k.connected_sent) << k.refused;
    // The connection is still current: its close sends the disconnected event.
    c->SocketDisconnected(Background(), "A");
    EXPECT_TRUE(sender_->WaitFor(panel::kTypePresenceDisconnected, 1));
  }
}

TEST_F(PresenceFlow, DisconnectDuringRegistrationLeavesNoHeartbeats) {
  auto c = make(100ms, &time_);
  // Hold the connect sequence inside its address look-up until the close has happened.
  auto held = std::make_shared<netinfo::Resolver::InfoDone>();
  auto calls = std::make_shared<int>(0);
  Config cfg = c->config();
  cfg.ResolveNetworkInfo = [held, calls](const Ctx&, netinfo::Resolver::InfoDone done) {
    if ((*calls)++ == 0) {
      *held = std::move(done);
      return;
    }
    done(netinfo::Info{"192.168.1.1", ""});
  };
  client_ = NewClient(cfg, fakeSystem());
  testutil::RunOnLoop([&] { client_->SocketConnected(Background(), "A"); });
  ASSERT_TRUE(*held);
  testutil::RunOnLoop([&] { client_->SocketDisconnected(Background(), "A"); });
  testutil::RunOnLoop([&] {
    // Taken out first: the look-up's continuation holds the client, which holds this test's
    // look-up, which holds the continuation.
    auto done = std::move(*held);
    *held = nullptr;
    done(netinfo::Info{"192.168.1.1", ""});
  });
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceConnected, 1));
  EXPECT_EQ(time_.Pending(), 0u);
  EXPECT_EQ(heartbeatsDuring(400ms), 0u);
}

// Heartbeats on a manual clock: the test moves time and waits (in real time) only for the pool
// to finish what a step started.
class PresenceClock : public PresenceFlow {
 protected:
  // True once the only timer armed is due `d` from now (the heartbeat, armed after the work of
  // the previous step).
  bool armedIn(Duration d) {
    auto at = time_.Now() + d;
    return testutil::Eventually([&] { return time_.Pending() == 1 && time_.NextDeadline() == at; }, 5s, 2ms);
  }
};

TEST_F(PresenceClock, HeartbeatsComeEveryIntervalAndStopAtTheDisconnect) {
  struct Case {
    Duration configured, want;
  };
  for (const Case& k : {Case{Duration::zero(), 25s}, Case{10s, 10s}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(k.configured).count());
    sender_ = std::make_shared<RecordingSender>();
    auto c = make(k.configured, &time_);
    c->SocketConnected(Background(), "A");
    ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceConnected, 1));
    for (size_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(armedIn(k.want)) << n;
      time_.Advance(k.want - 1ms);
      EXPECT_EQ(sender_->Count(panel::kTypePresenceHeartbeat), n - 1);
      time_.Advance(1ms);
      ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceHeartbeat, n));
    }
    ASSERT_TRUE(armedIn(k.want));
    c->SocketDisconnected(Background(), "A");
    EXPECT_EQ(time_.Pending(), 0u);  // cancelled before the callback returned
    ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceDisconnected, 1));
    time_.Advance(4 * k.want);
    EXPECT_EQ(sender_->Count(panel::kTypePresenceHeartbeat), 3u);
    c->Stop();
  }
}

TEST_F(PresenceClock, HeartbeatsKeepTheirIntervalAndOutliveTheSocketContext) {
  auto c = make(10s, &time_);
  auto [ctx, cancel] = WithCancel(Background());
  c->SocketConnected(ctx, "A");
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceConnected, 1));
  cancel();
  // The first heartbeat one interval after connecting, each next one an interval after the last,
  // never sooner; the socket's context has ended meanwhile.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(armedIn(10s)) << n;
    EXPECT_EQ(heartbeatsDuring(10s - 1ms), 0u) << n;
    EXPECT_EQ(heartbeatsDuring(1ms), 1u) << n;
  }
  for (const auto& h : sender_->OfType(panel::kTypePresenceHeartbeat)) EXPECT_FALSE(h.ctx->Done());
  c->Stop();
}

TEST_F(PresenceClock, ANewerConnectionLeavesOneHeartbeatServingIt) {
  auto c = make(Duration::zero(), &time_);
  c->SocketConnected(Background(), "A");
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceConnected, 1));
  ASSERT_TRUE(armedIn(25s));
  c->SocketConnected(Background(), "B");
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceConnected, 2));
  ASSERT_TRUE(armedIn(25s));
  time_.Advance(25s);
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceHeartbeat, 1));
  ASSERT_TRUE(armedIn(25s));
  EXPECT_EQ(sender_->Count(panel::kTypePresenceHeartbeat), 1u);
  // A's close is stale; B's ends the heartbeats.
  c->SocketDisconnected(Background(), "A");
  EXPECT_EQ(time_.Pending(), 1u);
  c->SocketDisconnected(Background(), "B");
  EXPECT_EQ(time_.Pending(), 0u);
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceDisconnected, 1));
  // The test's look-up answers at once: a stray event from A's close would have been sent before
  // the call returned.
  EXPECT_EQ(sender_->Count(panel::kTypePresenceDisconnected), 1u);
}

// The socket callbacks and the heartbeat tick run on the loop: none of them may wait for the
// address look-up, which can take seconds on a router.
TEST_F(PresenceClock, NeitherTheCallbacksNorTheTickWaitForTheAddressLookUp) {
  auto c = make(10s, &time_);
  struct Gate {
    std::mutex mu;
    bool open = true;
    std::vector<netinfo::Resolver::InfoDone> waiting;
  };
  auto gate = std::make_shared<Gate>();
  Config cfg = c->config();
  // A look-up that holds its answer while the gate is shut, as a slow one would.
  cfg.ResolveNetworkInfo = [gate](const Ctx&, netinfo::Resolver::InfoDone done) {
    std::unique_lock lk(gate->mu);
    if (!gate->open) return gate->waiting.push_back(std::move(done));
    loop::Post([done] { done(netinfo::Info{"192.168.1.1", ""}); });
  };
  client_ = NewClient(cfg, fakeSystem());
  auto setGate = [&](bool open) {
    std::vector<netinfo::Resolver::InfoDone> waiting;
    {
      std::lock_guard lk(gate->mu);
      gate->open = open;
      if (open) waiting.swap(gate->waiting);
    }
    for (auto& done : waiting) loop::Post([done] { done(netinfo::Info{"192.168.1.1", ""}); });
  };
  // Runs step on the loop; true when it came back while the look-up is held (else the look-up
  // is let go, so that a failure does not hang the test).
  auto returnsOnLoop = [&](const std::function<void()>& step) {
    auto done = std::async(std::launch::async, [step] { testutil::RunOnLoop(step); });
    if (done.wait_for(5s) == std::future_status::ready) return true;
    setGate(true);
    return false;
  };

  setGate(true);
  ASSERT_TRUE(returnsOnLoop([&] { client_->SocketConnected(Background(), "A"); }));
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceConnected, 1));
  ASSERT_TRUE(armedIn(10s));
  setGate(false);
  EXPECT_TRUE(returnsOnLoop([&] { time_.Advance(10s); }));
  EXPECT_EQ(sender_->Count(panel::kTypePresenceHeartbeat), 0u);
  setGate(true);
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceHeartbeat, 1));
  ASSERT_TRUE(armedIn(10s));
  setGate(false);
  EXPECT_TRUE(returnsOnLoop([&] { client_->SocketDisconnected(Background(), "A"); }));
  EXPECT_EQ(sender_->Count(panel::kTypePresenceDisconnected), 0u);
  setGate(true);
  ASSERT_TRUE(sender_->WaitFor(panel::kTypePresenceDisconnected, 1));
}

}  // namespace
}  // namespace kavro::presence
