#include "core/loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil/eventually.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/threads.h"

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
  testutil::DrainLoop();
  EXPECT_TRUE(all_on_loop);
  EXPECT_FALSE(loop::OnLoop());
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(Loop, RunWaitsForTheWorkAndRunsInlineOnTheLoop) {
  int value = 0;
  testutil::RunOnLoop([&] {
    value = 1;
    // Nested: already on the loop, so it runs at once instead of waiting for itself.
    testutil::RunOnLoop([&] { value = 2; });
    EXPECT_EQ(value, 2);
  });
  EXPECT_EQ(value, 2);
}

TEST(Loop, AThrowingItemDoesNotStopTheLoop) {
  loop::Post([] { throw std::runtime_error("boom"); });
  bool ran = false;
  testutil::RunOnLoop([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The core reports what escaped a task through the reporter the logger installs: each failure
// is one ERROR record of the default logger, naming where it ran and what it threw.
TEST(Loop, WhatEscapesATaskIsLoggedWithItsPlace) {
  testutil::LogCapture log;
  loop::Post([] { throw std::runtime_error("boom on the loop"); });
  loop::Blocking([] { throw 7; });
  EXPECT_TRUE(testutil::Eventually([&] {
    return log.Count({"level=ERROR", "msg=\"Background task failed\"", "task=loop", "error=\"boom on the loop\""}) == 1 &&
           log.Count({"level=ERROR", "msg=\"Background task failed\"", "task=pool", "error=\"unknown exception\""}) == 1;
  }, 10s)) << log.Text();
}

// The pool never runs more than its bound at once (one thread is kept for time-critical work);
// items beyond it wait their turn and all run.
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
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return running == static_cast<int>(loop::kPoolThreads - 1); }));
  }
  // Every pool thread has looked at the queue and gone to sleep, the kept one too: an extra item
  // it wrongly started would be counted by now.
  ASSERT_TRUE(testutil::WaitThreadsBlocked("pool", loop::PoolStats().pool_threads));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(peak, static_cast<int>(loop::kPoolThreads - 1));
    release = true;
  }
  cv.notify_all();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return done == kItems; }));
  EXPECT_LE(loop::PoolStats().pool_threads, loop::kPoolThreads);
}

// Long jobs fill at most their share of the pool and a bounded queue; blocking work gets what
// is left but one thread; time-critical work starts at once while all of them wait.
TEST(Loop, PoolLanesKeepRoomForTimeCriticalWork) {
  std::mutex mu;
  std::condition_variable cv;
  int long_running = 0, long_peak = 0, general_running = 0, done = 0;
  bool release = false, urgent_ran = false, urgent_on_pool = false;
  auto hold = [&](int& running, int* peak) {
    return [&, peak] {
      std::unique_lock l(mu);
      ++running;
      if (peak) *peak = std::max(*peak, running);
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    };
  };
  constexpr size_t kLong = loop::kLongThreads + loop::kLongQueue;
  for (size_t i = 0; i < kLong; ++i) ASSERT_EQ(loop::LongJob(hold(long_running, &long_peak)), loop::Admission::Accepted);
  EXPECT_EQ(loop::LongJob([] { ADD_FAILURE() << "a job beyond the queue ran"; }), loop::Admission::Full);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return long_running == static_cast<int>(loop::kLongThreads); }));
  }
  constexpr int kGeneral = 3;
  for (int i = 0; i < kGeneral; ++i) ASSERT_TRUE(loop::Blocking(hold(general_running, nullptr)));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] {
      return long_running == static_cast<int>(loop::kLongThreads) &&
             general_running == static_cast<int>(loop::kPoolThreads - 1 - loop::kLongThreads);
    }));
  }
  auto stats = loop::PoolStats();
  EXPECT_EQ(stats.long_busy, loop::kLongThreads);
  EXPECT_EQ(stats.long_queued, loop::kLongQueue);

  ASSERT_TRUE(loop::Urgent([&] {
    std::lock_guard l(mu);
    urgent_ran = true;
    urgent_on_pool = loop::OnPool();
    cv.notify_all();
  }));
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return urgent_ran; })) << "time-critical work waited behind long jobs";
    EXPECT_TRUE(urgent_on_pool);
    release = true;
  }
  cv.notify_all();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return done == static_cast<int>(kLong) + kGeneral; }));
  EXPECT_EQ(long_peak, static_cast<int>(loop::kLongThreads));
  // With the queue drained, long jobs are accepted again.
  l.unlock();
  std::atomic<bool> again{false};
  ASSERT_EQ(loop::LongJob([&] { again = true; }), loop::Admission::Accepted);
  EXPECT_TRUE(testutil::Eventually([&] { return again.load(); }, 5s));
}
