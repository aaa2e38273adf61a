// The threads of the process. Only the loop and its pool start them (core/loop): every other
// piece of work is an item on one of them. Each starts with a small stack (routers have little
// address space), every signal blocked, and no exception escaping.
#pragma once

#include <functional>
#include <string>

namespace kavro {

// Starts fn on a detached thread that serves the whole process (the loop, a pool worker):
// nothing waits for it. An exception that escapes fn is logged at ERROR ("Background task
// failed") and swallowed. ended, when given, runs on that thread as its very last step, after
// the thread released everything it holds (its OpenSSL state too). Returns false when no
// thread could be started.
bool SpawnProcessThread(std::string name, std::function<void()> fn, std::function<void()> ended = {});

}  // namespace kavro
