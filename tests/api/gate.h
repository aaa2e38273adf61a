// A one-shot flag that test handlers and stand-in jobs wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavro::apitest {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  // True once open; false when the wait ran out first.
  bool WaitOpen(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [&] { return open; });
  }
};

}  // namespace kavro::apitest
