#include "core/context.h"
#include "core/clock.h"
#include "core/loop.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/threads.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace kavro;
using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err().text(), "context canceled");
  EXPECT_TRUE(IsCanceled(grandchild->Err()));
  cancel_parent();
  cancel_gc();
}

TEST(Context, DeadlineExpiresWithItsOwnReason) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_EQ(ctx->Err().text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err()));
  // Cancelling afterwards keeps the first reason.
  cancel();
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err()));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, cp] = WithTimeout(Background(), 20ms);
  auto [child, cc] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_LE(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(IsDeadlineExceeded(child->Err()));
  cp();
  cc();
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err()));
  cancel();
}

TEST(Context, OnDoneRunsOnceAndUnregisterPreventsIt) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran{0}, removed{0};
  ctx->OnDone([&] { ++ran; });
  uint64_t id = ctx->OnDone([&] { ++removed; });
  EXPECT_TRUE(ctx->Unregister(id));
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registering on an ended context runs at once.
  ctx->OnDone([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, FdBecomesReadableWhenEnded) {
  auto [ctx, cancel] = WithCancel(Background());
  int fd = ctx->Fd();
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // Ended once this thread waits in its poll.
  std::thread t([c = cancel, waiter = testutil::CurrentThreadID()] {
    testutil::WaitThreadBlocked(waiter);
    c();
  });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  t.join();
}

TEST(Context, BackgroundNeverEndsAndSleepForReportsCancellation) {
  EXPECT_FALSE(Background()->Done());
  EXPECT_FALSE(Background()->Deadline().has_value());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel, sleeper = testutil::CurrentThreadID()] {
    testutil::WaitThreadBlocked(sleeper);
    c();
  });
  Error e = SleepFor(ctx, 10s);
  EXPECT_TRUE(IsCanceled(e));
  t.join();
  EXPECT_FALSE(SleepFor(Background(), 1ms));
}

TEST(Context, ManyConcurrentCancelsAndChildren) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, r = root] {
      for (int k = 0; k < 200; ++k) {
        auto [c, cc] = WithTimeout(r, std::chrono::milliseconds(k % 3));
        c->OnDone([&] { ++ended; });
        if (k % 2) cc();
        c->WaitFor(5ms);
        cc();
      }
    });
  }
  for (auto& t : threads) t.join();
  cancel_root();
  // A context whose deadline fired may still be running its callbacks on the deadline thread
  // (a cancel racing with it returns at once): every callback runs, once, soon.
  EXPECT_TRUE(testutil::Eventually([&] { return ended >= 8 * 200; }, 5s));
  // Timers fire in deadline order: once one armed after every deadline has fired, no deadline
  // is left to run callbacks a second time.
  std::atomic<bool> passed{false};
  auto later = SystemTime().NewTimer();
  later->ArmAfter(1ms, [&] { passed = true; });
  EXPECT_TRUE(testutil::Eventually([&] { return passed.load(); }, 5s));
  testutil::DrainLoop();
  EXPECT_EQ(ended, 8 * 200);
}
