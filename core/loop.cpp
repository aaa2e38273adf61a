#include "core/loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/error.h"
#include "core/failure.h"
#include "core/init.h"
#include "core/thread.h"

namespace kavro::loop {

namespace {

namespace asio = boost::asio;

thread_local bool t_on_loop = false;
thread_local bool t_on_pool = false;

// How long an ending process waits for the loop and the pool to come to rest before the
// library clean-ups run underneath them.
constexpr auto kExitWait = std::chrono::seconds(2);

void logFailure(const char* where, const char* what) { ReportBackgroundFailure(where, what); }

template <class F>
void guarded(const char* where, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logFailure(where, e.what());
  } catch (...) {
    logFailure(where, "unknown exception");
  }
}

// Threads of the loop and the pool that have not yet ended; an ending process waits for them so
// that no library is cleaned up under a thread that still holds its state.
struct Alive {
  std::mutex mu;
  std::condition_variable cv;
  size_t n = 0;
  void add() {
    std::lock_guard l(mu);
    ++n;
  }
  void done() {
    std::lock_guard l(mu);
    if (--n == 0) cv.notify_all();
  }
  void wait(std::chrono::seconds limit) {
    std::unique_lock l(mu);
    cv.wait_for(l, limit, [&] { return n == 0; });
  }
};

Alive& alive() {
  static Alive* a = new Alive();  // never destroyed: threads report to it while the process ends
  return *a;
}

bool spawn(const char* name, std::function<void()> fn) {
  alive().add();
  if (SpawnProcessThread(name, std::move(fn), [] { alive().done(); })) return true;
  alive().done();
  return false;
}

// Lanes: urgent items first, on any idle thread; other items only while a thread stays free
// for urgent ones; long jobs only while fewer than kLongThreads run.
enum class Lane { Urgent, General, Long };

struct Pool {
  std::mutex mu;
  std::condition_variable work;  // items or quit
  std::condition_variable idle;  // a worker finished an item
  std::deque<std::function<void()>> urgent, general, longq;
  size_t threads = 0;
  size_t busy = 0;
  size_t general_busy = 0;  // general and long items running
  size_t long_busy = 0;
  bool quit = false;

  size_t queuedLocked() const { return urgent.size() + general.size() + longq.size(); }

  // The next item a worker may start, if any; counted as running.
  bool takeLocked(std::function<void()>& fn, Lane& lane) {
    auto take = [&](std::deque<std::function<void()>>& q, Lane l) {
      fn = std::move(q.front());
      q.pop_front();
      lane = l;
      ++busy;
      if (l != Lane::Urgent) ++general_busy;
      if (l == Lane::Long) ++long_busy;
      return true;
    };
    if (!urgent.empty()) return take(urgent, Lane::Urgent);
    if (general_busy + 1 >= kPoolThreads) return false;  // the last thread is kept for urgent items
    if (!general.empty()) return take(general, Lane::General);
    if (!longq.empty() && long_busy < kLongThreads) return take(longq, Lane::Long);
    return false;
  }

  void worker() {
    t_on_pool = true;
    std::unique_lock l(mu);
    for (;;) {
      std::function<void()> fn;
      Lane lane = Lane::General;
      work.wait(l, [&] { return takeLocked(fn, lane) || quit; });
      if (!fn) return;  // quitting
      l.unlock();
      guarded("pool", fn);
      fn = nullptr;  // released before the lock: its captures may take locks of their own
      l.lock();
      --busy;
      if (lane != Lane::Urgent) --general_busy;
      if (lane == Lane::Long) --long_busy;
      idle.notify_all();
      // The slot this item held may let a waiting one start on another worker.
      if (queuedLocked() != 0) work.notify_all();
    }
  }

  enum class Posted { Queued, Full, NoThread };

  Posted post(Lane lane, std::function<void()> fn) {
    bool start = false;
    {
      std::lock_guard l(mu);
      if (lane == Lane::Long && longq.size() + long_busy >= kLongThreads + kLongQueue) return Posted::Full;
      // A new thread when every idle one already has an item waiting for it.
      start = threads < kPoolThreads && threads - busy <= queuedLocked();
      if (start) ++threads;
      queue(lane).push_back(std::move(fn));
    }
    if (start && !spawn("pool", [this] { worker(); })) {
      std::lock_guard l(mu);
      if (--threads == 0) {
        // Nobody would ever run it: the caller is told.
        queue(lane).pop_back();
        ReportBackgroundFailure("pool", "no thread available");
        return Posted::NoThread;
      }
    }
    work.notify_all();
    return Posted::Queued;
  }

  std::deque<std::function<void()>>& queue(Lane lane) {
    return lane == Lane::Urgent ? urgent : lane == Lane::Long ? longq : general;
  }

  void stop() {
    std::unique_lock l(mu);
    quit = true;
    work.notify_all();
    idle.wait_for(l, kExitWait, [&] { return busy == 0; });
  }
};

struct Loop {
  asio::io_context io{1};
  // Handlers run through Post, counted so that a stop can tell when the loop has come to rest.
  std::atomic<uint64_t> ran{0};
  std::mutex stop_mu;  // held through a stop: a second one returns once the first is over
  bool stopped = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  Pool pool;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;

  Loop() {
    guard.emplace(io.get_executor());
    spawn("loop", [this] { run(); });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return running; });
  }

  void run() {
    t_on_loop = true;
    {
      std::lock_guard l(mu);
      running = true;
    }
    cv.notify_all();
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        logFailure("loop", e.what());
      } catch (...) {
        logFailure("loop", "unknown exception");
      }
    }
    {
      std::lock_guard l(mu);
      running = false;
    }
    cv.notify_all();
  }

  // Rounds of "run what is queued" until a round runs nothing but its own marker, or limit.
  void settle(std::chrono::steady_clock::time_point limit) {
    for (;;) {
      struct Marker {
        std::mutex mu;
        std::condition_variable cv;
        bool ran = false;
      };
      auto marker = std::make_shared<Marker>();
      uint64_t before = ran.load();
      asio::post(io, [this, marker] {
        ++ran;
        std::lock_guard l(marker->mu);
        marker->ran = true;
        marker->cv.notify_all();
      });
      std::unique_lock l(marker->mu);
      if (!marker->cv.wait_until(l, limit, [&] { return marker->ran; })) return;
      if (ran.load() == before + 1) return;
    }
  }

  // Nothing of the loop or the pool may run while the process's statics and libraries are torn
  // down.
  void stop() {
    std::lock_guard s(stop_mu);
    if (stopped) return;
    stopped = true;
    settle(std::chrono::steady_clock::now() + kExitWait);
    guard.reset();
    io.stop();
    {
      std::unique_lock l(mu);
      cv.wait_for(l, kExitWait, [&] { return !running; });
    }
    pool.stop();
    // Each thread releases its library state as it ends: wait for that before the library
    // clean-ups registered earlier run.
    alive().wait(kExitWait);
  }
};

std::atomic<Loop*> g_started{nullptr};

Loop& get() {
  // Never destroyed: sockets and timers of objects that live until the end belong to it.
  static Loop* loop = [] {
    // The libraries first, so that their exit-time clean-ups run after the loop has stopped.
    InitLibraries();
    // So are the shared error values that work on the loop hands out (a context that ends, a
    // deadline): made before the loop, they are destroyed after it has stopped at exit.
    ErrCanceled();
    ErrDeadlineExceeded();
    static_cast<void>(Error().text());
    static_cast<void>(Error().cause());
    auto* l = new Loop();
    g_started.store(l);
    // The safety net of programs that end without Stop (exit from anywhere): the loop stops
    // before the statics made before it go. Statics made after its first use go before this
    // runs, which is why mains call Stop themselves.
    std::atexit([] { get().stop(); });
    return l;
  }();
  return *loop;
}

}  // namespace

asio::io_context& IO() { return get().io; }
asio::io_context::executor_type Executor() { return get().io.get_executor(); }

bool OnLoop() { return t_on_loop; }
bool OnPool() { return t_on_pool; }

void Post(std::function<void()> fn) {
  Loop& l = get();
  asio::post(l.io, [&l, fn = std::move(fn)] {
    ++l.ran;
    guarded("loop", fn);
  });
}

bool Blocking(std::function<void()> fn) { return get().pool.post(Lane::General, std::move(fn)) == Pool::Posted::Queued; }

bool Urgent(std::function<void()> fn) { return get().pool.post(Lane::Urgent, std::move(fn)) == Pool::Posted::Queued; }

Admission LongJob(std::function<void()> fn) {
  switch (get().pool.post(Lane::Long, std::move(fn))) {
    case Pool::Posted::Queued: return Admission::Accepted;
    case Pool::Posted::Full: return Admission::Full;
    case Pool::Posted::NoThread: break;
  }
  return Admission::NoThread;
}

void Stop() {
  if (Loop* l = g_started.load()) {
    if (OnLoop() || OnPool()) return;  // it would wait for itself
    l->stop();
  }
}

Stats PoolStats() {
  Pool& p = get().pool;
  std::lock_guard l(p.mu);
  return Stats{p.threads, p.busy, p.queuedLocked(), p.long_busy, p.longq.size()};
}

}  // namespace kavro::loop
