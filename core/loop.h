// The process loop: one io_context run by one thread, where every socket, timer and callback of
// the agent lives, and one small bounded pool for work that must block (a handler that waits
// for a tool, a file read or write). A "task of its own" is a work item on either; nothing starts
// a thread per connection, message, host or timer.
//
// Both start with their first use and serve the whole process. Work posted to the loop runs in
// posting order, one item at a time; pool items start in posting order, at most kPoolThreads at
// once.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace kavro::loop {

// Threads of the blocking pool (created as work arrives, then kept).
inline constexpr size_t kPoolThreads = 4;

// The pool's lanes. Time-critical work (Urgent: the failover engine's state and DNS
// files) may take any idle thread, and one thread is kept for it alone, so it
// never waits behind other work. Other blocking work (Blocking) uses the remaining threads;
// long jobs among it (LongJob: a Tuya device scan's work) take at most
// kLongThreads of them, and at most kLongQueue more wait for a turn.
inline constexpr size_t kLongThreads = 2;
inline constexpr size_t kLongQueue = 8;

// The loop's io_context; its thread is running once this returns.
boost::asio::io_context& IO();
boost::asio::io_context::executor_type Executor();

// True on the loop's thread.
bool OnLoop();
// True on one of the pool's threads.
bool OnPool();

// Runs fn on the loop after what is already queued. Posts from one thread run in their order;
// a post made on the loop during a step runs after that step, so it is not ordered against
// posts other threads made meanwhile (a component that needs one order across threads keeps
// its own queue).
void Post(std::function<void()> fn);
// Runs fn on the pool; false (fn dropped) when the pool has no thread and none can be started.
bool Blocking(std::function<void()> fn);
// Runs fn on the pool's time-critical lane; false as for Blocking.
bool Urgent(std::function<void()> fn);

enum class Admission {
  Accepted,
  Full,      // kLongQueue long jobs already wait: fn dropped, try again later
  NoThread,  // the pool has no thread and none can be started: fn dropped
};
// Runs fn on the pool as a long job.
Admission LongJob(std::function<void()> fn);

// Ends the loop and the pool before the process ends: what is queued on the loop runs (and
// what that queues, for up to kExitWait in all), then the loop stops, then the pool's running
// items get as long again to finish and its threads end. Once it has returned nothing of the
// loop or the pool runs, so the process's statics and libraries may go. Called by every
// program's main before it returns or exits (an exit handler calls it too, for programs that
// end another way); a second call returns once the first is over. Not on the loop or the pool.
// Starts nothing when the loop never started.
void Stop();

struct Stats {
  size_t pool_threads = 0;  // started so far (at most kPoolThreads)
  size_t pool_busy = 0;     // running an item
  size_t pool_queued = 0;   // waiting for a thread, every lane
  size_t long_busy = 0;     // long jobs running
  size_t long_queued = 0;   // long jobs waiting
};
Stats PoolStats();

}  // namespace kavro::loop
