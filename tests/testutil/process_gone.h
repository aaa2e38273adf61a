// Waiting for a process to be gone. A killed process whose parent has died waits as a zombie
// until whoever adopted it reaps it (in a container, PID 1 may never do so); a zombie runs
// nothing, so it counts as gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/testutil/eventually.h"

namespace kavro::testutil {

inline bool ProcessRunning(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "PID (COMM) STATE ...": COMM may hold spaces and parentheses, so look after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// True once pid is gone or a zombie, polling for up to two seconds.
inline bool WaitProcessGone(pid_t pid) {
  return Eventually([&] { return !ProcessRunning(pid); }, std::chrono::seconds(2), std::chrono::milliseconds(20));
}

}  // namespace kavro::testutil
