// Waiting for what another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kavro::testutil {

// Polls pred every poll until it holds or timeout has passed, then looks a last time.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::nanoseconds timeout,
                       std::chrono::nanoseconds poll = std::chrono::milliseconds(5)) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(poll))
    if (pred()) return true;
  return pred();
}

}  // namespace kavro::testutil
