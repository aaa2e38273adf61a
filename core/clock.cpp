#include "core/clock.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/loop.h"

namespace kavro {

namespace {

// Every system timer of the process in one ordered set on the loop, with one reactor timer armed
// at the earliest deadline. The reactor reprograms its kernel timer only when its own earliest
// timer changes, and not at all when one is cancelled: with a single reactor timer re-armed to
// the next deadline, a timer cancelled early leaves no stray wake-up behind, and arming a timer
// later than the earliest costs no system call.
class TimerSet {
 public:
  static TimerSet& Get() {
    static TimerSet* t = new TimerSet();  // never destroyed: timers may outlive statics
    return *t;
  }

  // A deadline's place in the set: its time, then a number no other deadline has.
  using Key = std::pair<Clock::time_point, uint64_t>;

  // Loop only.
  Key Add(Clock::time_point at, std::function<void()> fn) {
    Key key{at, next_++};
    entries_.emplace(key, std::move(fn));
    rearm();
    return key;
  }

  // A deadline that has fired or was removed is no longer there: nothing happens.
  void Remove(const Key& key) {
    if (entries_.erase(key)) rearm();
  }

 private:
  void rearm() {
    Clock::time_point next = entries_.empty() ? Clock::time_point::max() : entries_.begin()->first.first;
    if (armed_ == next) return;
    armed_ = next;
    timer_.expires_at(next);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  }

  void fire() {
    armed_ = Clock::time_point::min();
    Clock::time_point now = Clock::now();
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      auto it = entries_.begin();
      std::function<void()> fn = std::move(it->second);
      entries_.erase(it);
      fn();  // may add or remove timers
    }
    rearm();
  }

  boost::asio::steady_timer timer_{loop::IO()};
  Clock::time_point armed_ = Clock::time_point::min();
  std::map<Key, std::function<void()>> entries_;
  uint64_t next_ = 1;
};

class SystemTimer final : public Timer {
 public:
  ~SystemTimer() override { Cancel(); }

  void Arm(Clock::time_point at, std::function<void()> fn) override {
    if (loop::OnLoop()) return arm(*s_, at, std::move(fn));
    loop::Post([s = s_, at, fn = std::move(fn)]() mutable { arm(*s, at, std::move(fn)); });
  }

  void ArmAfter(Duration d, std::function<void()> fn) override { Arm(Clock::now() + d, std::move(fn)); }

  void Cancel() override {
    if (loop::OnLoop()) return cancel(*s_);
    loop::Post([s = s_] { cancel(*s); });
  }

 private:
  struct State {
    std::optional<TimerSet::Key> key;  // its last deadline in the timer set; loop only
  };

  static void arm(State& s, Clock::time_point at, std::function<void()> fn) {
    TimerSet& set = TimerSet::Get();
    if (s.key) set.Remove(*s.key);
    s.key = set.Add(at, std::move(fn));
  }
  static void cancel(State& s) {
    if (s.key) TimerSet::Get().Remove(*s.key);
    s.key.reset();
  }
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class SystemTimeSource final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  WallClock::time_point WallNow() const override { return WallClock::now(); }
  std::unique_ptr<Timer> NewTimer() override { return std::make_unique<SystemTimer>(); }
};

}  // namespace

TimeSource& SystemTime() {
  static SystemTimeSource* s = new SystemTimeSource();  // never destroyed: timers may outlive statics
  return *s;
}

}  // namespace kavro
