// The clock seam: steady time, wall time and timers, as every periodic part of the agent reads
// them (reconnect backoff, keep-alive pings and read deadlines, heartbeats, job lifetimes,
// failover ticks). The system's clocks serve the agent; tests drive a clock of their own and test
// timing logic without sleeping.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/timefmt.h"

namespace kavro {

// One pending wake-up at a time. The callback runs on the loop. Arm and Cancel may be called
// from any thread; called from the loop they take effect at once, so a callback cancelled or
// re-armed on the loop never runs for its old arming. Destroying the timer cancels it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Calls fn once `at` has come, unless re-armed or cancelled first (a re-arm replaces the
  // pending callback).
  virtual void Arm(Clock::time_point at, std::function<void()> fn) = 0;
  virtual void ArmAfter(Duration d, std::function<void()> fn) = 0;
  virtual void Cancel() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() const = 0;
  virtual WallClock::time_point WallNow() const = 0;
  virtual std::unique_ptr<Timer> NewTimer() = 0;
};

// The system's steady and wall clocks, with timers on the loop.
TimeSource& SystemTime();

}  // namespace kavro
