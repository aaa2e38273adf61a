// The kavro-agent executable: the agent, its small command-line tools, and (under the name
// "kproxy") the proxy launcher.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/execute.h"
#include "core/init.h"
#include "core/version.h"

int main(int argc, char** argv) {
  kavro::InitAgentVersion();
  kavro::InitProcess();
  std::vector<std::string> args(argv, argv + argc);
  int code = kavro::cmd::Execute(kavro::cmd::RewriteArgs(args));
  // Short callback tasks (a socket close notice, say) may still be finishing: end the process
  // without running global destructors underneath them. Every log line is written unbuffered.
  std::fflush(nullptr);
  std::_Exit(code);
}
