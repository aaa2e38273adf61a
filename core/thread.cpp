#include "core/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>

#include <openssl/crypto.h>

#include "core/failure.h"

namespace kavro {

namespace {

constexpr size_t kStackSize = 512 * 1024;

struct Start {
  std::string name;
  std::function<void()> fn;
  std::function<void()> ended;
};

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
    ReportBackgroundFailure(st->name, e.what());
  } catch (...) {
    ReportBackgroundFailure(st->name, "unknown exception");
  }
  std::function<void()> ended = std::move(st->ended);
  st.reset();
  OPENSSL_thread_stop();  // this thread's error queue and random generators
  releaseUnusedStack();
  if (ended) ended();
  return nullptr;
}

}  // namespace

bool SpawnProcessThread(std::string name, std::function<void()> fn, std::function<void()> ended) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* st = new Start{std::move(name), std::move(fn), std::move(ended)};
  pthread_t t;
  int rc = pthread_create(&t, &attr, run, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    return false;
  }
  return true;
}

}  // namespace kavro
