// Background tasks. Every thread of the agent starts here: a small stack (routers have little
// address space), every signal blocked, and no exception escaping.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kavro {

// Starts fn on a new detached thread. An exception that escapes fn is logged at ERROR
// ("Background task failed") and swallowed. Returns false when no thread could be started.
bool SpawnThread(std::string name, std::function<void()> fn);

// Starts fn on a detached thread that serves the whole process (the loop, the pool): nothing
// waits for it, not even WaitDetachedThreads. ended, when given, runs on that thread as its very
// last step, after the thread released everything it holds (its OpenSSL state too).
bool SpawnProcessThread(std::string name, std::function<void()> fn, std::function<void()> ended = {});

// Waits until every detached thread has ended or timeout passed; true when none is left. A
// thread counts as ended once it has released everything it holds (its OpenSSL state too), so
// a leak check after this sees no memory that an ending thread was about to free. A normal
// exit calls it (at most 2 s) before the exit handlers registered earlier.
bool WaitDetachedThreads(std::chrono::milliseconds timeout);

// A joinable task; Join waits for it (also done by the destructor).
class Task {
 public:
  Task() = default;
  explicit Task(std::string name, std::function<void()> fn);
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  ~Task();
  void Join();
  bool Joinable() const;

 private:
  unsigned long thread_ = 0;  // pthread_t
  bool running_ = false;
};

}  // namespace kavro
