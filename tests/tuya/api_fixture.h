// What the Tuya endpoint tests put behind a real server: a fresh data directory through the
// environment, stand-ins for `ip` (interfaces and neighbour table), and discovery sockets
// replaced by fakes that hand the run the device simulator's datagrams (the wire bytes real
// devices broadcast) and record the requests the run sends. Nothing touches a real network.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "systools/systools.h"
#include "tests/testutil/tool_runner.h"
#include "tests/tools/tuya_sim/discovery_sim.h"
#include "tests/tuya/scripted_udp.h"
#include "tuya/cache.h"
#include "tuya/udp.h"
#include "tests/testutil/run_tool.h"

namespace kavro::tuyatest {

// Discovery sockets for one test: every run hears `announcements` once on their ports, then
// silence until its window ends. Ports are held exclusively while a listener is open, as the
// real sockets are bound without address reuse.
class FakeDiscoveryNet {
 public:
  struct Announcement {
    int port;
    json::Json device;  // the JSON a device broadcasts
    std::string source_ip;
  };

  FakeDiscoveryNet() : saved_listen_(tuya::listenPacketHook()), saved_dial_(tuya::dialUDPHook()) {
    state_ = std::make_shared<State>();
    auto st = state_;
    tuya::listenPacketHook() = [st] { return std::make_shared<PacketConn>(st); };
    tuya::dialUDPHook() = [st](const std::string&, const tuya::UDPAddr&,
                               const tuya::UDPAddr& remote) -> Result<std::unique_ptr<tuya::udpConn>> {
      std::lock_guard<std::mutex> l(st->mu);
      st->requests.push_back(remote.String());
      return std::unique_ptr<tuya::udpConn>(new RequestConn());
    };
  }
  ~FakeDiscoveryNet() {
    tuya::listenPacketHook() = saved_listen_;
    tuya::dialUDPHook() = saved_dial_;
  }

  void SetAnnouncements(std::vector<Announcement> a) {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->announcements = std::move(a);
  }
  // Discovery requests sent so far, as "address:port".
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->requests;
  }
  // Waits until every discovery port is held by a listener.
  bool WaitPortsHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(state_->mu);
    return state_->cv.wait_for(l, timeout, [&] { return state_->held.size() == 3; });
  }
  int Runs() {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->listens / 3;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Announcement> announcements;
    std::vector<std::string> requests;
    std::set<int> held;
    int listens = 0;
  };

  class PacketConn final : public tuya::packetConn {
   public:
    explicit PacketConn(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Result<std::unique_ptr<tuya::discoveryListener>> ListenUDP(const std::string&,
                                                               const tuya::UDPAddr& local) override {
      std::deque<ScriptedDatagram> d;
      {
        std::lock_guard<std::mutex> l(st_->mu);
        if (!st_->held.insert(local.port).second)
          return Error::New("listen udp " + local.String() + ": bind: address already in use");
        ++st_->listens;
        st_->cv.notify_all();
        for (const auto& a : st_->announcements) {
          if (a.port != local.port) continue;
          auto bytes = tuya::sim::AnnouncementDatagram(a.device, a.port);
          if (bytes) d.push_back({Duration::zero(), std::move(*bytes), tuya::UDPAddr{a.source_ip, 49152}});
        }
      }
      // The port is held until the run closes the listener.
      auto st = st_;
      const int port = local.port;
      return std::unique_ptr<tuya::discoveryListener>(
          new ScriptedListener(SystemTime(), std::move(d), {}, [st, port] {
            std::lock_guard<std::mutex> l(st->mu);
            st->held.erase(port);
            st->cv.notify_all();
          }));
    }

   private:
    std::shared_ptr<State> st_;
  };

  class RequestConn final : public tuya::udpConn {
   public:
    Error Close() override { return Error(); }
    tuya::UDPAddr LocalAddr() const override { return tuya::UDPAddr{"192.168.1.1", 50000}; }
    Error Write(std::string_view data, size_t* n) override {
      *n = data.size();
      return Error();
    }
  };

  std::shared_ptr<State> state_;
  tuya::ListenPacketFn saved_listen_;
  tuya::DialUDPFn saved_dial_;
};

// A data directory of its own, and `ip -j addr show` / `ip neigh` answered from fields.
class TuyaDataFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavro-tuya-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("KAVRO_AGENT_TUYA_DATA_DIR", dir_.c_str(), 1);
    tuya::InitTuyaDataPaths();
    saved_runner_ = systools::Runner();
    systools::Runner() = testutil::AnswerAtOnce([this](const Ctx&, const std::vector<std::string>& argv, bool, std::string* out) {
      std::lock_guard<std::mutex> l(mu_);
      if (argv == std::vector<std::string>{"ip", "neigh"}) {
        *out = neigh_;
        return Error();
      }
      if (argv == std::vector<std::string>{"ip", "-j", "addr", "show"}) {
        if (addr_fails_) return Error::New("exit status 1");
        *out = addrs_;
        return Error();
      }
      return Error::New("unexpected tool call");
    });
  }
  void TearDown() override {
    systools::Runner() = saved_runner_;
    ::unsetenv("KAVRO_AGENT_TUYA_DATA_DIR");
    tuya::InitTuyaDataPaths();
    testutil::Output(Background(), {"rm", "-rf", dir_});
  }

  void setNeigh(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    neigh_ = std::move(s);
  }
  void setAddrFails(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    addr_fails_ = f;
  }
  void writeData(const std::string& name, const std::string& content) {
    ASSERT_FALSE(fs::WriteFile(dir_ + "/" + name, content, 0600));
  }
  // The usual LAN: a lamp known from the cloud list announcing 3.3 on 6667, and a plug only in
  // the neighbour table announcing 3.5 on 7000. Returns those announcements.
  std::vector<FakeDiscoveryNet::Announcement> seedLampAndPlug() {
    writeData("devices.json", R"([{"id":"bf-lamp","name":"Lamp","key":"lk-lamp","mac":"AA-BB-CC-00-00-01"}])");
    setNeigh("192.168.1.20 dev br-lan lladdr aa:bb:cc:00:00:20 REACHABLE\n");
    return {
        {6667, {{"ip", "192.168.1.10"}, {"gwId", "bf-lamp"}, {"productKey", "pk1"}, {"version", "3.3"}},
         "192.168.1.10"},
        {7000, {{"ip", "192.168.1.20"}, {"gwId", "bf-plug"}, {"productKey", "pk2"}, {"version", "3.5"}},
         "192.168.1.20"},
    };
  }
  std::string readData(const std::string& name) {
    auto got = fs::ReadFile(dir_ + "/" + name, 1 << 20);
    return got ? *got : std::string();
  }

  std::string dir_;
  std::mutex mu_;
  std::string neigh_;
  bool addr_fails_ = false;
  std::string addrs_ = R"([{"ifname":"br-lan","flags":["BROADCAST","UP","LOWER_UP"],
                           "addr_info":[{"family":"inet","local":"192.168.1.1","prefixlen":24}]},
                          {"ifname":"eth1","flags":["BROADCAST","UP","LOWER_UP"],
                           "addr_info":[{"family":"inet","local":"10.20.0.1","prefixlen":24}]}])";
  systools::RunFn saved_runner_;
};

}  // namespace kavro::tuyatest
