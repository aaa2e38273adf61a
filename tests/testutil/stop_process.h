// Ending a child under test: SIGTERM, then its exit status; a child that has not ended within
// the limit is killed (its status then shows the kill, which fails the test that expected a
// clean exit). The limit is a deadline on the loop, not a watcher thread.
#pragma once

#include <signal.h>

#include "core/context.h"
#include "core/process.h"

namespace kavro::testutil {

inline int StopWithin(process::Process& p, Duration limit) {
  ::kill(p.pid(), SIGTERM);
  auto [deadline, release] = WithTimeout(Background(), limit);
  uint64_t reg = deadline->OnDone([&p] { p.Kill(); });
  p.Wait();
  if (reg) deadline->Unregister(reg);
  release();
  return p.status().code;
}

}  // namespace kavro::testutil
