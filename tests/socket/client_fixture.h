// What the socket client tests share: fast timings, polling, a recorder of the callbacks and a
// fixture with a panel stand-in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket/client.h"
#include "tests/socket/helpers.h"
#include "tests/tools/panel/panel_standin.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/await_done.h"

namespace kavro::socket::clienttest {

using namespace std::chrono_literals;
using panelstandin::Behaviour;
using panelstandin::Standin;
using sockettest::LogCapture;

inline constexpr auto kWait = 10s;  // generous: sanitizer builds are slow
inline const std::string kPrivate = "agent.agent-0123456789abcdef0123456789abcdef";

inline Timings fastTimings() {
  Timings t;
  t.handshake = 3s;
  t.tcp_connect = 3s;
  t.confirmation_wait = 2s;
  t.subscription_wait = 2s;
  t.read_deadline = 3s;
  t.ping_period = 1s;
  t.control_write = 2s;
  t.frame_write = 2s;
  t.backoff_first = 20ms;
  t.backoff_max = 80ms;
  return t;
}

// Polls pred until it holds or kWait passes.
inline bool eventually(const std::function<bool()>& pred) { return testutil::Eventually(pred, kWait); }

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

inline Options fastOptions() {
  Options o;
  o.timings = fastTimings();
  return o;
}

inline Config urlConfig(std::string url) {
  Config c;
  c.URL = std::move(url);
  return c;
}

inline Behaviour withholdConnection() {
  Behaviour b;
  b.withhold_connection = true;
  return b;
}

inline Behaviour closeDuringHandshake() {
  Behaviour b;
  b.close_during_handshake = true;
  return b;
}

// What the callbacks saw. The state is shared with the callbacks, which may run after the
// recorder is gone.
class Recorder {
 public:
  void Attach(Client& c) {
    auto s = s_;
    c.SetOnConnect([s](const Ctx&, const std::string& id) { s->add([&] { s->connects.push_back(id); }); });
    c.SetOnClose([s](const Ctx& ctx, const std::string& id) {
      // A fresh context: the client's own may have ended already.
      bool fresh = !ctx->Done();
      s->add([&] { s->closes.push_back(fresh ? id : "ended context"); });
    });
    c.SetOnMessage([s](const Ctx&, const json::Json& m) { s->add([&] { s->messages.push_back(m); }); });
  }
  bool WaitConnects(size_t n) { return s_->wait([&] { return s_->connects.size() >= n; }); }
  bool WaitCloses(size_t n) { return s_->wait([&] { return s_->closes.size() >= n; }); }
  bool WaitMessages(size_t n) { return s_->wait([&] { return s_->messages.size() >= n; }); }
  std::vector<std::string> Connects() { return s_->get(s_->connects); }
  std::vector<std::string> Closes() { return s_->get(s_->closes); }
  std::vector<json::Json> Messages() { return s_->get(s_->messages); }

 private:
  struct State {
    template <class F>
    void add(F f) {
      std::lock_guard l(mu);
      f();
      cv.notify_all();
    }
    template <class P>
    bool wait(P p) {
      std::unique_lock l(mu);
      return cv.wait_for(l, kWait, p);
    }
    template <class T>
    T get(const T& v) {
      std::lock_guard l(mu);
      return v;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> connects, closes;
    std::vector<json::Json> messages;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A stand-in started for each test and a client linked to it on demand.
class PanelLink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(panel_.Start()) << "stand-in did not start"; }
  void TearDown() override {
    if (client_) testutil::AwaitDone([&](auto done) { client_->Stop(std::move(done)); });
    panel_.Stop();
  }
  std::shared_ptr<Client> start(Options opts = fastOptions(), Config cfg = {}) {
    if (cfg.URL.empty()) cfg.URL = panel_.URL();
    client_ = NewClient(cfg, std::move(opts));
    client_->AddSubscriptionChannel(kPrivate);
    rec_.Attach(*client_);
    client_->Connect();
    return client_;
  }
  std::vector<panelstandin::Frame> framesNamed(const std::string& event) {
    std::vector<panelstandin::Frame> out;
    for (auto& f : panel_.Frames())
      if (f.event == event) out.push_back(f);
    return out;
  }

  Standin panel_;
  Recorder rec_;
  std::shared_ptr<Client> client_;
};

}  // namespace kavro::socket::clienttest
