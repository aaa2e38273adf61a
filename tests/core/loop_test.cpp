#include "core/loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace kavro;
using namespace std::chrono_literals;

TEST(Loop, PostedWorkRunsInOrderOnTheLoopThread) {
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<bool> all_on_loop{true};
  for (int i = 0; i < 100; ++i) {
    loop::Post([&, i] {
      if (!loop::OnLoop()) all_on_loop = false;
      std::lock_guard l(mu);
      seen.push_back(i);
    });
  }
  loop::Drain();
  EXPECT_TRUE(all_on_loop);
  EXPECT_FALSE(loop::OnLoop());
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(Loop, RunWaitsForTheWorkAndRunsInlineOnTheLoop) {
  int value = 0;
  loop::Run([&] {
    value = 1;
    // Nested: already on the loop, so it runs at once instead of waiting for itself.
    loop::Run([&] { value = 2; });
    EXPECT_EQ(value, 2);
  });
  EXPECT_EQ(value, 2);
}

TEST(Loop, AThrowingItemDoesNotStopTheLoop) {
  loop::Post([] { throw std::runtime_error("boom"); });
  bool ran = false;
  loop::Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The pool never runs more than its bound at once; items beyond it wait their turn and all run.
TEST(Loop, PoolIsBoundedAndRunsEveryItem) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool release = false;
  constexpr int kItems = 12;
  for (int i = 0; i < kItems; ++i) {
    loop::Blocking([&] {
      EXPECT_TRUE(loop::OnPool());
      std::unique_lock l(mu);
      ++running;
      peak = std::max(peak, running);
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return running == static_cast<int>(loop::kPoolThreads); }));
  }
  std::this_thread::sleep_for(50ms);  // room for a wrongly started extra item to show up
  {
    std::lock_guard l(mu);
    EXPECT_EQ(peak, static_cast<int>(loop::kPoolThreads));
    release = true;
  }
  cv.notify_all();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return done == kItems; }));
  EXPECT_LE(loop::PoolStats().pool_threads, loop::kPoolThreads);
}
