// The kavro-agent executable: the agent, its small command-line tools, and (under the name
// "kproxy") the proxy launcher.
#include <string>
#include <vector>

#include "cmd/execute.h"
#include "core/init.h"
#include "core/version.h"

int main(int argc, char** argv) {
  kavro::InitAgentVersion();
  kavro::InitProcess();
  std::vector<std::string> args(argv, argv + argc);
  return kavro::cmd::Execute(kavro::cmd::RewriteArgs(args));
}
