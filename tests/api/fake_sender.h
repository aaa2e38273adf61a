// A socket sender for tests: records every payload in the order the link would write it (top-level
// keys sorted) and can be told to be disconnected or to fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/json.h"
#include "socket/sender.h"

namespace kavro::apitest {

class RecordingSender : public socket::Sender {
 public:
  std::atomic<bool> connected{true};
  Error fail_with;  // returned by SendMessage when set

  bool IsConnected() const override { return connected.load(); }

  Error SendMessage(const Ctx&, const json::OrderedJson& payload) override {
    json::OrderedJson sorted = payload;
    json::SortKeys(sorted);
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back(std::move(sorted));
    cv_.notify_all();
    if (!connected.load()) return Error::New("socket not connected");
    return fail_with;
  }

  // Waits until n payloads arrived; false on time-out.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return sent_.size() >= n; });
  }

  std::vector<json::OrderedJson> Sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::OrderedJson> sent_;
};

}  // namespace kavro::apitest
