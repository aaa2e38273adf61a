#include "tests/testutil/manual_time.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "tests/testutil/loop_wait.h"

namespace kavro {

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
    testutil::RunOnLoop([&] {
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
