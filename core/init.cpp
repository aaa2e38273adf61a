#include "core/init.h"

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
