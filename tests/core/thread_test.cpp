#include "core/thread.h"

#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

using namespace kavro;
using namespace std::chrono_literals;

// Detached threads count as running until they have released everything, so an exit-time
// leak check that waits for them sees a clean heap; a thread that never ends leaves the wait
// at its time limit.
TEST(Thread, DetachedThreadsAreCountedUntilTheyEnd) {
  ASSERT_TRUE(WaitDetachedThreads(5s));  // nothing left over in this process

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SpawnThread("test-detached", [&] {
      unsigned char b[16];
      RAND_bytes(b, sizeof b);  // gives the thread OpenSSL state of its own to release
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
      ++ran;
    }));
  }
  EXPECT_FALSE(WaitDetachedThreads(100ms));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitDetachedThreads(5s));
  EXPECT_EQ(ran.load(), 3);

  // A thrown exception ends the thread like a return does.
  ASSERT_TRUE(SpawnThread("test-throws", [] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(WaitDetachedThreads(5s));
}
