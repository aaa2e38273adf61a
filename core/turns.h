// Operations that take turns: each runs alone, in the order they were asked for, and may span
// several loop steps. A turn is given `next`, which it calls once when it is over (from any
// thread); the next queued turn then starts from the loop, never inside the one that passed it on.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kavro {

class Turns {
 public:
  using Next = std::function<void()>;
  using Turn = std::function<void(Next next)>;

  Turns();
  // Runs turn at once, on the caller's thread, when none runs; else queues it behind the others.
  // A queued turn keeps what it captured until it has run, also after this object is gone.
  void Take(Turn turn);
 private:
  struct State {
    mutable std::mutex mu;
    bool busy = false;
    std::deque<Turn> queued;
  };
  static Next nextOf(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace kavro
