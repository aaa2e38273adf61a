// Cancellation contexts: a tree of scopes that end by cancellation or deadline. Ending a
// context ends all its children. Blocking code waits on it (Wait, WaitFor, or a poll()-able
// descriptor); asynchronous code registers a callback that runs once when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace kavro {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Context;
using Ctx = std::shared_ptr<Context>;
class TimeSource;

// Ends the context it was made with (first call only; later calls do nothing). Calling it
// also releases the context's place in its parent, so every CancelFn should be called.
using CancelFn = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once the context has ended.
  bool Done() const;
  // Why it ended: ErrCanceled() or ErrDeadlineExceeded(); success while it runs.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed); nullopt without deadline.
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or d passes; true when it ended.
  bool WaitFor(Duration d) const;

  // Registers fn to run once when the context ends (at once, on this thread, when it already
  // has). fn runs on the thread that ends the context (the loop, for a deadline) and must be
  // short and not block.
  // Returns an id for Unregister; 0 when fn already ran.
  uint64_t OnDone(std::function<void()> fn);
  // Removes a callback; returns true when it was removed before running. When it returns
  // false the callback has run or is running on another thread: Unregister then waits for it
  // to finish, so state it captures may be released right after.
  bool Unregister(uint64_t id);

  // A descriptor that becomes readable when the context ends (for poll loops). Owned by the
  // context; valid for its lifetime.
  int Fd();

 private:
  friend Ctx Background();
  friend std::pair<Ctx, CancelFn> WithCancel(const Ctx&);
  friend std::pair<Ctx, CancelFn> WithDeadline(const Ctx&, Clock::time_point, TimeSource&);
  struct State;
  Context();
  void end(const Error& reason);
  std::unique_ptr<State> s_;
};

// The root context: never ends.
Ctx Background();
// A child that ends when cancel is called or the parent ends.
std::pair<Ctx, CancelFn> WithCancel(const Ctx& parent);
// A child that also ends at the deadline (with ErrDeadlineExceeded). The deadline is kept by
// the loop's timers; with a TimeSource, by that clock (Remaining reads it too).
std::pair<Ctx, CancelFn> WithDeadline(const Ctx& parent, Clock::time_point deadline);
std::pair<Ctx, CancelFn> WithTimeout(const Ctx& parent, Duration timeout);
std::pair<Ctx, CancelFn> WithDeadline(const Ctx& parent, Clock::time_point deadline, TimeSource& source);
std::pair<Ctx, CancelFn> WithTimeout(const Ctx& parent, Duration timeout, TimeSource& source);

// Sleeps for d unless ctx ends first; returns ctx's error when it ended.
Error SleepFor(const Ctx& ctx, Duration d);

}  // namespace kavro
