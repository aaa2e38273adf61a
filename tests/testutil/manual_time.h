// A clock for tests: time that moves only when the test moves it, its timers fired on the loop.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/clock.h"

namespace kavro {

// Time that moves only when a test moves it. Steady time starts at an arbitrary fixed point,
// wall time at 2026-01-01T00:00:00Z.
class ManualTime final : public TimeSource {
 public:
  ManualTime();
  ~ManualTime() override;
  Clock::time_point Now() const override;
  WallClock::time_point WallNow() const override;
  std::unique_ptr<Timer> NewTimer() override;

  // Moves both clocks forward by d. Timers that come due fire on the loop in deadline order,
  // time standing at each one's deadline while it runs (so callbacks that arm new timers within
  // the step see them fire too); returns once they have all run.
  void Advance(Duration d);
  // Timers armed now, and the earliest deadline among them.
  size_t Pending() const;
  std::optional<Clock::time_point> NextDeadline() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kavro
