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

// ---- manual time ----------------------------------------------------------------------------

struct ManualTime::State {
  using Key = std::pair<Clock::time_point, uint64_t>;  // deadline, arming order
  struct Entry {
    uint64_t timer;
    std::function<void()> fn;
  };
  mutable std::mutex mu;
  Clock::time_point start = Clock::time_point() + std::chrono::hours(24 * 365);
  Clock::time_point now = start;
  WallClock::time_point wall_start = WallClock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  uint64_t next_seq = 1;
  uint64_t next_timer = 1;
  std::map<Key, Entry> pending;
  std::map<uint64_t, Key> by_timer;

  void removeLocked(uint64_t timer) {
    auto it = by_timer.find(timer);
    if (it == by_timer.end()) return;
    pending.erase(it->second);
    by_timer.erase(it);
  }
};

namespace {

class ManualTimer final : public Timer {
 public:
  explicit ManualTimer(std::shared_ptr<ManualTime::State> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    id_ = s_->next_timer++;
  }
  ~ManualTimer() override { Cancel(); }

  void Arm(Clock::time_point at, std::function<void()> fn) override {
    std::lock_guard l(s_->mu);
    s_->removeLocked(id_);
    ManualTime::State::Key key{at, s_->next_seq++};
    s_->pending.emplace(key, ManualTime::State::Entry{id_, std::move(fn)});
    s_->by_timer[id_] = key;
  }

  void ArmAfter(Duration d, std::function<void()> fn) override {
    Clock::time_point now;
    {
      std::lock_guard l(s_->mu);
      now = s_->now;
    }
    Arm(now + d, std::move(fn));
  }

  void Cancel() override {
    std::lock_guard l(s_->mu);
    s_->removeLocked(id_);
  }

 private:
  std::shared_ptr<ManualTime::State> s_;
  uint64_t id_ = 0;
};

}  // namespace

ManualTime::ManualTime() : s_(std::make_shared<State>()) {}
ManualTime::~ManualTime() = default;

Clock::time_point ManualTime::Now() const {
  std::lock_guard l(s_->mu);
  return s_->now;
}

WallClock::time_point ManualTime::WallNow() const {
  std::lock_guard l(s_->mu);
  return s_->wall_start + std::chrono::duration_cast<WallClock::duration>(s_->now - s_->start);
}

std::unique_ptr<Timer> ManualTime::NewTimer() { return std::make_unique<ManualTimer>(s_); }

void ManualTime::Advance(Duration d) {
  Clock::time_point target;
  {
    std::lock_guard l(s_->mu);
    target = s_->now + d;
  }
  for (;;) {
    bool fired = false;
    // Taken and run in one step on the loop: a cancel made on the loop before then wins.
    loop::Run([&] {
      std::function<void()> fn;
      {
        std::lock_guard l(s_->mu);
        if (s_->pending.empty() || s_->pending.begin()->first.first > target) return;
        auto it = s_->pending.begin();
        if (it->first.first > s_->now) s_->now = it->first.first;
        fn = std::move(it->second.fn);
        s_->by_timer.erase(it->second.timer);
        s_->pending.erase(it);
      }
      fired = true;
      fn();
    });
    if (!fired) break;
  }
  std::lock_guard l(s_->mu);
  if (target > s_->now) s_->now = target;
}

size_t ManualTime::Pending() const {
  std::lock_guard l(s_->mu);
  return s_->pending.size();
}

std::optional<Clock::time_point> ManualTime::NextDeadline() const {
  std::lock_guard l(s_->mu);
  if (s_->pending.empty()) return std::nullopt;
  return s_->pending.begin()->first.first;
}

}  // namespace kavro
