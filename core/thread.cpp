#include "core/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "logger/logger.h"

namespace kavro {

namespace {

constexpr size_t kStackSize = 512 * 1024;

struct Start {
  std::string name;
  std::function<void()> fn;
  bool counted = false;  // a detached thread that WaitDetachedThreads waits for
  std::function<void()> ended;
};

// Detached threads still running. Never destroyed: threads may end while the process exits.
struct Detached {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};
Detached& detachedThreads() {
  static Detached* d = new Detached();
  return *d;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void releaseUnusedStack() {}  // the sanitizers keep their own books on stack memory
#else
// glibc keeps the stacks of ended threads for reuse, with every page they ever touched still
// resident: after a burst of connections that is megabytes. A thread about to end hands back
// the pages below its current frame (popped frames; nothing lives there any more).
[[gnu::noinline]] void releaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0, guard = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto low = (reinterpret_cast<uintptr_t>(base) + guard + page - 1) & ~(page - 1);
  // Keep a margin below this frame for the calls still to come (madvise, thread exit).
  const auto high = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 16 * 1024) & ~(page - 1);
  if (base && high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}
#endif

void* run(void* arg) {
  std::unique_ptr<Start> st(static_cast<Start*>(arg));
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (!st->name.empty()) pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  try {
    st->fn();
  } catch (const std::exception& e) {
    logger::Error("Background task failed", {{"task", st->name}, {"error", std::string(e.what())}});
  } catch (...) {
    logger::Error("Background task failed", {{"task", st->name}, {"error", "unknown exception"}});
  }
  const bool counted = st->counted;
  std::function<void()> ended = std::move(st->ended);
  st.reset();
  OPENSSL_thread_stop();  // this thread's error queue and random generators
  releaseUnusedStack();
  if (ended) ended();
  if (counted) {
    Detached& d = detachedThreads();
    std::lock_guard l(d.mu);
    if (--d.running == 0) d.cv.notify_all();
  }
  return nullptr;
}

enum class Kind { Joinable, Detached, Process };

bool create(pthread_t* t, std::string name, std::function<void()> fn, Kind kind,
            std::function<void()> ended = {}) {
  const bool counted = kind == Kind::Detached;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  if (kind != Kind::Joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* st = new Start{std::move(name), std::move(fn), counted, std::move(ended)};
  if (counted) {
    // A process that exits normally (the agent itself ends with _Exit) lets its detached
    // threads finish before the library clean-ups and leak checks registered before this
    // handler run: they would free or report what an ending thread still uses.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { WaitDetachedThreads(std::chrono::seconds(2)); }); });
    std::lock_guard l(detachedThreads().mu);
    ++detachedThreads().running;
  }
  int rc = pthread_create(t, &attr, run, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    if (counted) {
      std::lock_guard l(detachedThreads().mu);
      --detachedThreads().running;
    }
    return false;
  }
  return true;
}

}  // namespace

bool WaitDetachedThreads(std::chrono::milliseconds timeout) {
  Detached& d = detachedThreads();
  std::unique_lock l(d.mu);
  return d.cv.wait_for(l, timeout, [&] { return d.running == 0; });
}

bool SpawnThread(std::string name, std::function<void()> fn) {
  pthread_t t;
  return create(&t, std::move(name), std::move(fn), Kind::Detached);
}

bool SpawnProcessThread(std::string name, std::function<void()> fn, std::function<void()> ended) {
  pthread_t t;
  return create(&t, std::move(name), std::move(fn), Kind::Process, std::move(ended));
}

Task::Task(std::string name, std::function<void()> fn) {
  pthread_t t;
  running_ = create(&t, std::move(name), std::move(fn), Kind::Joinable);
  thread_ = static_cast<unsigned long>(t);
}

Task::Task(Task&& o) noexcept : thread_(o.thread_), running_(std::exchange(o.running_, false)) {}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    Join();
    thread_ = o.thread_;
    running_ = std::exchange(o.running_, false);
  }
  return *this;
}

Task::~Task() { Join(); }

bool Task::Joinable() const { return running_; }

void Task::Join() {
  if (!running_) return;
  running_ = false;
  pthread_join(static_cast<pthread_t>(thread_), nullptr);
}

}  // namespace kavro
