// The detached installer: a POSIX shell script the manager writes and starts, which installs the
// package with `opkg`, reports through the status file and restarts the agent's service (which
// ends the agent that started it). Every value in it is one single-quoted shell word, and what it
// writes into the status file is escaped as JSON, so no value is ever run or breaks the file.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::updater {

inline constexpr const char* kInitScript = "/etc/init.d/kavro-agent";

// What the script is made of.
struct HelperValues {
  std::string status_path;
  std::string package_path;
  std::string target_version;
  std::string log_path;
  std::string init_script = kInitScript;
  // The agent process that starts the helper, carried into every status the helper writes.
  std::string agent_pid;
};

// text as one single-quoted shell word; each "'" inside becomes '"'"'.
std::string shellQuote(std::string_view text);

// The script's text.
std::string HelperScript(const HelperValues& v);

// Starts the script detached from the agent (its own session, adopted by init, standard streams
// on /dev/null), so that it outlives the service restart; returns once it runs.
Error defaultSpawnDetached(const std::string& path);

}  // namespace kavro::updater
