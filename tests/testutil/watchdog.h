// Turning a hang into a failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace kavro::testutil {

// Stops the process when body has not returned in time: a deadlock fails the test instead of
// holding the suite until its time-out.
inline void UnderWatchdog(std::chrono::seconds limit, const std::function<void()>& body) {
  std::promise<void> finished;
  auto f = finished.get_future();
  std::thread t([&] {
    body();
    finished.set_value();
  });
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: no progress within %llds, threads are stuck\n", static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  t.join();
}

}  // namespace kavro::testutil
