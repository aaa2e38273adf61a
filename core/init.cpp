#include "core/init.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "core/thread.h"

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

struct SignalWatcher::State {
  sigset_t set;
  int sfd = -1;
  int stop_fd = -1;
  Task task;
};

SignalWatcher::SignalWatcher(std::vector<int> signals, std::function<void(int)> handler) : s_(new State) {
  sigemptyset(&s_->set);
  for (int sig : signals) sigaddset(&s_->set, sig);
  pthread_sigmask(SIG_BLOCK, &s_->set, nullptr);
  s_->sfd = ::signalfd(-1, &s_->set, SFD_CLOEXEC | SFD_NONBLOCK);
  s_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int sfd = s_->sfd, stop_fd = s_->stop_fd;
  s_->task = Task("signals", [sfd, stop_fd, handler = std::move(handler)] {
    for (;;) {
      struct pollfd pfds[2] = {{sfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int rc = ::poll(pfds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (pfds[1].revents & POLLIN)) return;
      struct signalfd_siginfo info;
      while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        handler(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

void SignalWatcher::Stop() {
  if (s_->stop_fd < 0) return;
  uint64_t one = 1;
  (void)!::write(s_->stop_fd, &one, sizeof one);
  s_->task.Join();
  ::close(s_->stop_fd);
  ::close(s_->sfd);
  s_->stop_fd = s_->sfd = -1;
  pthread_sigmask(SIG_UNBLOCK, &s_->set, nullptr);
}

SignalWatcher::~SignalWatcher() {
  Stop();
  delete s_;
}

}  // namespace kavro
