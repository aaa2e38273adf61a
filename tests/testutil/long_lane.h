// Holding the pool's long-job lane with jobs that never end on their own, for tests that
// show some work does not wait behind long jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/loop.h"
#include "tests/testutil/eventually.h"

namespace kavro::testutil {

// Takes every thread of the lane with a job that waits until this goes; the jobs share their
// state with it, so a job still ending after the holder has gone touches nothing of the test's.
class LongLaneHeld {
 public:
  LongLaneHeld() : s_(std::make_shared<State>()) {
    for (size_t i = 0; i < loop::kLongThreads; ++i)
      if (loop::LongJob([s = s_] {
            ++s->held;
            {
              std::unique_lock l(s->mu);
              s->cv.wait(l, [&] { return s->open; });
            }
            --s->held;
          }) == loop::Admission::Accepted)
        ++accepted_;
  }
  ~LongLaneHeld() {
    {
      std::lock_guard l(s_->mu);
      s_->open = true;
    }
    s_->cv.notify_all();
    Eventually([&] { return s_->held == 0; }, std::chrono::seconds(10));
  }
  LongLaneHeld(const LongLaneHeld&) = delete;
  LongLaneHeld& operator=(const LongLaneHeld&) = delete;

  // True once every thread of the lane runs one of the jobs.
  bool Holding() const {
    return accepted_ == loop::kLongThreads &&
           Eventually([&] { return s_->held == static_cast<int>(loop::kLongThreads); }, std::chrono::seconds(10));
  }
  // How many of the jobs run now.
  int Held() const { return s_->held; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> held{0};
  };
  std::shared_ptr<State> s_;
  size_t accepted_ = 0;
};

}  // namespace kavro::testutil
