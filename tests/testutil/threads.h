// This process's threads as the kernel sees them: a test waits until a thread has gone to sleep
// (blocked in a wait, a poll or on a lock) instead of guessing how long it takes to get there.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testutil/eventually.h"

namespace kavro::testutil {

inline pid_t CurrentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The state letter of one of this process's threads ('R', 'S', 'D', ...), or 0 once it is gone.
inline char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "TID (COMM) STATE ...": COMM may hold spaces and parentheses, so look after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// The threads of this process whose name (as set with pthread_setname_np) is name.
inline std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string c;
    if (std::getline(comm, c) && c == name) out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// True once thread tid sleeps (interruptibly: a wait, a poll, a lock), within timeout.
inline bool WaitThreadBlocked(pid_t tid, std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  return Eventually([&] { return ThreadState(tid) == 'S'; }, timeout, std::chrono::milliseconds(1));
}

// True once there are `count` threads named name and every one of them sleeps, within timeout.
inline bool WaitThreadsBlocked(const std::string& name, size_t count,
                              std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  return Eventually(
      [&] {
        auto tids = ThreadsNamed(name);
        if (tids.size() != count) return false;
        for (pid_t t : tids)
          if (ThreadState(t) != 'S') return false;
        return true;
      },
      timeout, std::chrono::milliseconds(1));
}

}  // namespace kavro::testutil
