// Shell-completion scripts for the command tree.
#pragma once

#include <string>
#include <vector>

namespace kavro::cmd {

struct CompletionCommand {
  std::string name;
  std::string summary;
  std::vector<std::string> flags;  // "--name" and "-x" forms
};

// The script for "bash", "zsh", "fish" or "powershell"; empty for another shell.
std::string CompletionScript(const std::string& shell, const std::string& program,
                             const std::vector<std::string>& root_flags,
                             const std::vector<CompletionCommand>& commands);

}  // namespace kavro::cmd
