// The kavro-agent executable: the agent, its small command-line tools, and (under the name
// "kproxy") the proxy launcher.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "cmd/execute.h"
#include "core/init.h"
#include "core/loop.h"
#include "core/version.h"

int main(int argc, char** argv) {
  kavro::InitAgentVersion();
  kavro::InitProcess();
  std::vector<std::string> args(argv, argv + argc);
  int code = kavro::cmd::Execute(kavro::cmd::RewriteArgs(args));
  // What the loop still has queued (a socket close notice, say) runs, then the loop and the
  // pool end.
  kavro::loop::Stop();
  // A thread of them that outlived the wait may still be finishing: end the process without
  // running global destructors underneath it. Every log line is written unbuffered.
  std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
  __lsan_do_leak_check();  // the check an ordinary exit would have run
#endif
  std::_Exit(code);
}
