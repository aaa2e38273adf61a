// Background tasks. Every thread of the agent starts here: a small stack (routers have little
// address space), every signal blocked, and no exception escaping.
#pragma once

#include <functional>
#include <string>

namespace kavro {

// Starts fn on a new detached thread. An exception that escapes fn is logged at ERROR
// ("Background task failed") and swallowed. Returns false when no thread could be started.
bool SpawnThread(std::string name, std::function<void()> fn);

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
