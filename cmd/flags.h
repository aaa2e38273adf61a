// The persistent flags of every command and the configuration keys they feed.
#pragma once

#include <string>
#include <vector>

namespace kavro::cmd {

enum class FlagType { String, Bool, Int, StringList };

struct FlagDef {
  std::string name;   // long name without dashes
  std::string shorthand;
  FlagType type;
  std::string def;    // default as text ("" / "false" / "5")
  std::string help;
  std::string key;    // configuration key; empty when the flag feeds none
};

// The default socket URL: the panel's real-time service with the build's host.
std::string DefaultSocketURL();

const std::vector<FlagDef>& PersistentFlags();

}  // namespace kavro::cmd
