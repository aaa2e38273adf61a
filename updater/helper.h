// The detached installer: a POSIX shell script the manager writes and starts, which saves the
// running version, installs the package with `opkg`, reports through the status file and
// restarts the agent's service (which ends the agent that started it). It then waits for the new
// agent to prove itself (it deletes the status file once its link is up and "updated" is out) and
// puts the saved version back when it does not. Every value in it is one single-quoted shell word, and what it
// writes into the status file is escaped as JSON, so no value is ever run or breaks the file.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::updater {

inline constexpr const char* kInitScript = "/etc/init.d/kavro-agent";
inline constexpr const char* kPackageName = "kavro-agent";
inline constexpr const char* kOpkgInfoDir = "/usr/lib/opkg/info";
inline constexpr const char* kOpkgStatus = "/usr/lib/opkg/status";
// The running version, saved before the install so that an update that does not come back can
// be undone, and the lock that keeps a second helper from running beside the first.
inline constexpr const char* kRollbackArchive = "/tmp/kavro-agent-update-rollback.tar";
inline constexpr const char* kHelperLock = "/tmp/kavro-agent-update.lock";
// How long the restarted agent has to prove itself (its link up and "updated" published), by
// default, and the range an offer may ask for.
inline constexpr int kDefaultVerifySeconds = 600;
inline constexpr int kMinVerifySeconds = 60;
inline constexpr int kMaxVerifySeconds = 3600;
// How long the service may have no running process before the update counts as not started.
inline constexpr int kNotRunningSeconds = 60;

// What the script is made of.
struct HelperValues {
  std::string status_path;
  std::string package_path;
  std::string target_version;
  std::string log_path;
  std::string init_script = kInitScript;
  // The agent process that starts the helper, carried into every status the helper writes.
  std::string agent_pid;
  std::string package_name = kPackageName;
  std::string opkg_info_dir = kOpkgInfoDir;
  std::string opkg_status = kOpkgStatus;
  std::string archive_path = kRollbackArchive;
  std::string lock_path = kHelperLock;
  int verify_seconds = kDefaultVerifySeconds;
};

// text as one single-quoted shell word; each "'" inside becomes '"'"'.
std::string shellQuote(std::string_view text);

// The script's text.
std::string HelperScript(const HelperValues& v);

// Starts the script detached from the agent (its own session, adopted by init, standard streams
// on /dev/null), so that it outlives the service restart; returns once it runs.
Error defaultSpawnDetached(const std::string& path);

}  // namespace kavro::updater
