#include "cmd/completion.h"

#include <cctype>

#include "core/text.h"

namespace kavro::cmd {

namespace {

std::string funcName(const std::string& program) {
  std::string f = "_";
  for (char c : program) f += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return f;
}

std::string bash(const std::string& program, const std::vector<std::string>& root_flags,
                 const std::vector<CompletionCommand>& commands) {
  std::string fn = funcName(program);
  std::string s = "# bash completion for " + program + "\n" + fn + "() {\n" +
                  "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=\"\" w\n" +
                  "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n" + "    case \"$w\" in -*) ;; *) cmd=\"$w\"; break;; esac\n" +
                  "  done\n" + "  local words\n" + "  case \"$cmd\" in\n";
  std::vector<std::string> names;
  for (const auto& c : commands) {
    names.push_back(c.name);
    std::vector<std::string> all = root_flags;
    all.insert(all.end(), c.flags.begin(), c.flags.end());
    s += "    " + c.name + ") words=\"" + text::Join(all, " ") + "\";;\n";
  }
  s += "    *) if [[ \"$cur\" == -* ]]; then words=\"" + text::Join(root_flags, " ") + " --version\"; else words=\"" +
       text::Join(names, " ") + "\"; fi;;\n";
  s += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\ncomplete -F " + fn + " " + program + "\n";
  return s;
}

}  // namespace

std::string CompletionScript(const std::string& shell, const std::string& program,
                             const std::vector<std::string>& root_flags,
                             const std::vector<CompletionCommand>& commands) {
  if (shell == "bash") return bash(program, root_flags, commands);
  if (shell == "zsh") {
    return "#compdef " + program + "\n# zsh completion for " + program +
           " (through zsh's bash completion layer)\nautoload -U +X bashcompinit && bashcompinit\n" +
           bash(program, root_flags, commands);
  }
  if (shell == "fish") {
    std::string s = "# fish completion for " + program + "\n";
    for (const auto& c : commands) {
      s += "complete -c " + program + " -f -n '__fish_use_subcommand' -a " + c.name + " -d '" + c.summary + "'\n";
      for (const auto& f : c.flags) {
        if (text::HasPrefix(f, "--"))
          s += "complete -c " + program + " -n '__fish_seen_subcommand_from " + c.name + "' -l " + f.substr(2) + "\n";
      }
    }
    for (const auto& f : root_flags) {
      if (text::HasPrefix(f, "--")) s += "complete -c " + program + " -l " + f.substr(2) + "\n";
      else if (text::HasPrefix(f, "-")) s += "complete -c " + program + " -s " + f.substr(1) + "\n";
    }
    return s;
  }
  if (shell == "powershell") {
    std::vector<std::string> words;
    for (const auto& c : commands) words.push_back("'" + c.name + "'");
    for (const auto& f : root_flags) words.push_back("'" + f + "'");
    return "# powershell completion for " + program + "\nRegister-ArgumentCompleter -Native -CommandName '" + program +
           "' -ScriptBlock {\n    param($wordToComplete, $commandAst, $cursorPosition)\n    @(" +
           text::Join(words, ", ") +
           ") | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
           "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n    }\n}\n";
  }
  return "";
}

}  // namespace kavro::cmd
