#include "tests/testutil/loop_wait.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/loop.h"

namespace kavro::testutil {

void RunOnLoop(const std::function<void()>& fn) {
  if (loop::OnLoop()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr thrown;
  loop::Post([&] {
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
    // What fn posted waits in the loop thread's own queue until this handler returns, so a
    // post made by the waiter right after it wakes could overtake it. The waiter wakes in a
    // step queued behind fn's posts instead.
    loop::Post([&] {
      std::lock_guard l(mu);
      done = true;
      // Notified under the lock: the waiter's stack frame goes as soon as it sees done.
      cv.notify_all();
    });
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  if (thrown) std::rethrow_exception(thrown);
}

void DrainLoop() {
  RunOnLoop([] {});
}

}  // namespace kavro::testutil
