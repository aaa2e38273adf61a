#include "core/init.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace kavro {

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#ifdef KAVRO_HAVE_M_TRIM_THRESHOLD
    // glibc hands the free top of a heap back to the system as soon as it passes 128 KiB, so a
    // request that holds a page of 100 KiB and its rewrite faults its memory in afresh each
    // time: page faults then cost the proxy more than the work itself. Up to 2 MiB stay; the
    // servers give all of it back once a burst of connections has ended. (musl's allocator has
    // no such setting.)
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif
  });
  InitLibraries();
}

void InitLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

void GiveBackFreeMemory() {
#ifdef KAVRO_HAVE_MALLOC_TRIM
  malloc_trim(0);
#endif
}

int WaitForSignal(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  for (;;) {
    int sig = ::sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
  }
}

void RaiseToProcess(int sig) { ::kill(::getpid(), sig); }

}  // namespace kavro
