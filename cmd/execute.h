// The command tree of the kavro-agent executable: the agent itself (root), `version`, `mac`,
// `help` and `completion`.
#pragma once

#include <string>
#include <vector>

namespace kavro::cmd {

// Under the base name "kproxy" the executable acts as the proxy launcher: the arguments become
// program path, "kproxy", then the rest. Any other name leaves them unchanged.
std::vector<std::string> RewriteArgs(const std::vector<std::string>& argv);

// Runs the command tree; returns the process exit status. A failure of the tree prints its
// error once more on standard error and gives status 1.
int Execute(const std::vector<std::string>& argv);

}  // namespace kavro::cmd
