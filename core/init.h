// Process-wide set-up, done once in main before any thread starts.
#pragma once

#include <functional>
#include <vector>

namespace kavro {

// Ignores SIGPIPE (a write to a closed socket or pipe returns EPIPE instead of killing the
// agent), blocks SIGINT, SIGTERM and SIGHUP so that only a SignalWatcher receives them, and
// initialises the libraries (InitLibraries).
void InitProcess();

// The one place where OpenSSL and libcurl are initialised for the whole process; safe to call
// from anywhere, any number of times.
void InitLibraries();

// Receives signals on a thread of its own and calls handler(signo) there, one at a time.
class SignalWatcher {
 public:
  SignalWatcher(std::vector<int> signals, std::function<void(int)> handler);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Stops delivery and waits for the watcher thread. Afterwards the signals have their default
  // effect again for the calling thread.
  void Stop();

 private:
  struct State;
  State* s_;
};

}  // namespace kavro
