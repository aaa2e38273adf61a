// Discovery listeners for tests: each hands its script to the run on the loop, every datagram
// once its time since the listener opened has come on the given clock (a ManualTime moves it
// without waiting), and then hears nothing until it is closed, as a quiet port does.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/loop.h"
#include "tests/testutil/manual_time.h"
#include "tuya/udp.h"

namespace kavro::tuyatest {

struct ScriptedDatagram {
  Duration at{};  // since the listener opened
  std::string bytes;
  tuya::UDPAddr src;
};

class ScriptedListener final : public tuya::discoveryListener {
 public:
  // readError: every read fails with it. closed runs once, on the first Close.
  ScriptedListener(TimeSource& time, std::deque<ScriptedDatagram> script, std::string readError = {},
                   std::function<void()> closed = {})
      : opened_(time.Now()),
        script_(std::move(script)),
        readError_(std::move(readError)),
        closed_(std::move(closed)),
        timer_(time.NewTimer()) {}
  ~ScriptedListener() override { Close(); }

  void AsyncReadFrom(std::string& buf, ReadDone done) override {
    if (isClosed_) return fail(std::move(done), "read udp: use of closed network connection");
    if (!readError_.empty()) return fail(std::move(done), readError_);
    pending_ = std::move(done);
    if (script_.empty()) return;
    timer_->Arm(opened_ + script_.front().at, [this, &buf] {
      ScriptedDatagram d = std::move(script_.front());
      script_.pop_front();
      size_t n = std::min(d.bytes.size(), buf.size());
      std::copy_n(d.bytes.data(), n, buf.data());
      ReadDone done = std::move(pending_);
      pending_ = nullptr;
      done(Error(), n, d.src);
    });
  }

  void Close() override {
    if (isClosed_) return;
    isClosed_ = true;
    timer_->Cancel();
    if (pending_) fail(std::move(pending_), "read udp: use of closed network connection");
    pending_ = nullptr;
    if (closed_) closed_();
  }

 private:
  static void fail(ReadDone done, const std::string& text) {
    loop::Post([done = std::move(done), err = Error::New(text)] { done(err, 0, {}); });
  }

  const Clock::time_point opened_;
  std::deque<ScriptedDatagram> script_;
  const std::string readError_;
  std::function<void()> closed_;
  std::unique_ptr<Timer> timer_;
  ReadDone pending_;
  bool isClosed_ = false;
};

// Returns once the loop has run what was posted before the call.
inline void SettleLoop() {
  std::promise<void> ran;
  loop::Post([&ran] { ran.set_value(); });
  ran.get_future().wait();
}

// One discovery run whose clock is time: started, its window moved through at once, its result.
inline Result<std::vector<tuya::DiscoveryPacket>> RunDiscovery(ManualTime& time, tuya::DiscoveryRunOptions opts,
                                                               const std::vector<netinfo::NetworkInterface>& ifaces,
                                                               const tuya::CloudDevices& cloud = {},
                                                               const tuya::ARPTable& arp = {}) {
  opts.time = &time;
  auto result = std::make_shared<std::promise<Result<std::vector<tuya::DiscoveryPacket>>>>();
  auto got = result->get_future();
  tuya::StartDiscovery(opts, ifaces, cloud, arp, Background(),
                       [result](Result<std::vector<tuya::DiscoveryPacket>> r) { result->set_value(std::move(r)); });
  SettleLoop();
  time.Advance(opts.window);
  SettleLoop();  // closed listeners report on the loop
  if (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return Error::New("the discovery run did not end with its window");
  }
  return got.get();
}

}  // namespace kavro::tuyatest
