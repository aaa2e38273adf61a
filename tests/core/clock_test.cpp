#include "core/clock.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"

using namespace kavro;
using namespace std::chrono_literals;

TEST(ManualTime, TimersFireInDeadlineOrderOnTheLoopAsTimeAdvances) {
  ManualTime t;
  auto a = t.NewTimer(), b = t.NewTimer(), c = t.NewTimer();
  std::vector<std::string> fired;
  std::vector<Duration> at;
  auto start = t.Now();
  auto record = [&](std::string name) {
    return [&, name] {
      EXPECT_TRUE(loop::OnLoop());
      fired.push_back(name);
      at.push_back(t.Now() - start);
    };
  };
  a->ArmAfter(30s, record("a"));
  b->ArmAfter(10s, record("b"));
  c->ArmAfter(20s, record("c"));
  EXPECT_EQ(t.Pending(), 3u);
  t.Advance(15s);
  EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
  t.Advance(15s);
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "c", "a"}));
  // Each ran with the clock standing at its own deadline.
  EXPECT_EQ(at, (std::vector<Duration>{10s, 20s, 30s}));
  EXPECT_EQ(t.Now() - start, 30s);
  EXPECT_EQ(t.Pending(), 0u);
}

TEST(ManualTime, RearmReplacesCancelPreventsAndDestructionCancels) {
  ManualTime t;
  int first = 0, second = 0, cancelled = 0, destroyed = 0;
  auto timer = t.NewTimer();
  timer->ArmAfter(5s, [&] { ++first; });
  timer->ArmAfter(8s, [&] { ++second; });
  auto other = t.NewTimer();
  other->ArmAfter(1s, [&] { ++cancelled; });
  other->Cancel();
  {
    auto gone = t.NewTimer();
    gone->ArmAfter(1s, [&] { ++destroyed; });
  }
  t.Advance(10s);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(destroyed, 0);
}

// A periodic callback that re-arms itself fires once per period of the advance, not once.
TEST(ManualTime, CallbacksArmingWithinTheStepFireInTheSameAdvance) {
  ManualTime t;
  auto timer = t.NewTimer();
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    timer->ArmAfter(5s, tick);
  };
  timer->ArmAfter(5s, tick);
  t.Advance(26s);
  EXPECT_EQ(ticks, 5);
  ASSERT_TRUE(t.NextDeadline().has_value());
  EXPECT_EQ(*t.NextDeadline() - t.Now(), 4s);
}

TEST(ManualTime, WallTimeMovesWithSteadyTime) {
  ManualTime t;
  auto w0 = t.WallNow();
  EXPECT_EQ(FormatRFC3339(w0, TimeZone::UTC), "2026-01-01T00:00:00Z");
  t.Advance(90s);
  EXPECT_EQ(t.WallNow() - w0, 90s);
}

TEST(ManualTime, ContextDeadlineEndsOnlyWhenTheClockGetsThere) {
  ManualTime t;
  auto [ctx, cancel] = WithTimeout(Background(), 900s, t);
  ASSERT_TRUE(ctx->Remaining().has_value());
  EXPECT_EQ(*ctx->Remaining(), 900s);
  t.Advance(899s);
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(*ctx->Remaining(), 1s);
  auto [child, cancel_child] = WithCancel(ctx);
  t.Advance(1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(IsDeadlineExceeded(child->Err()));
  cancel_child();
  cancel();
}

TEST(SystemTime, TimerFiresOnTheLoopAndCancelledOneNever) {
  auto fires = SystemTime().NewTimer();
  auto never = SystemTime().NewTimer();
  std::atomic<int> fired{0}, other{0};
  std::atomic<bool> on_loop{false};
  fires->ArmAfter(20ms, [&] {
    on_loop = loop::OnLoop();
    ++fired;
  });
  never->ArmAfter(20ms, [&] { ++other; });
  never->Cancel();
  ASSERT_TRUE(testutil::Eventually([&] { return fired > 0; }, 5s));
  // Timers fire in deadline order: once a later one has, a second firing or the cancelled one's
  // would have come before it.
  auto later = SystemTime().NewTimer();
  std::atomic<bool> passed{false};
  later->ArmAfter(30ms, [&] { passed = true; });
  ASSERT_TRUE(testutil::Eventually([&] { return passed.load(); }, 5s));
  testutil::DrainLoop();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(on_loop.load());
  EXPECT_EQ(other.load(), 0);
}
