#include "core/turns.h"

#include <atomic>

#include "core/loop.h"

namespace kavro {

Turns::Turns() : s_(std::make_shared<State>()) {}

void Turns::Take(Turn turn) {
  {
    std::lock_guard l(s_->mu);
    if (s_->busy) {
      s_->queued.push_back(std::move(turn));
      return;
    }
    s_->busy = true;
  }
  turn(nextOf(s_));
}

Turns::Next Turns::nextOf(const std::shared_ptr<State>& s) {
  // A second call would start two turns at once: only the first passes the turn on.
  auto passed = std::make_shared<std::atomic<bool>>(false);
  return [s, passed] {
    if (passed->exchange(true)) return;
    Turn turn;
    {
      std::lock_guard l(s->mu);
      if (s->queued.empty()) {
        s->busy = false;
        return;
      }
      turn = std::move(s->queued.front());
      s->queued.pop_front();
    }
    loop::Post([s, turn = std::move(turn)] { turn(nextOf(s)); });
  };
}

}  // namespace kavro
