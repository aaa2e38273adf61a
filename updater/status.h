// The files the manager shares with its helper in a world-writable directory ("/tmp"): the JSON
// status file, the helper's log and the downloaded package. Any local process can plant a file
// or a symbolic link there, so the manager writes without following links, reads the log only at
// its own path, and deletes only packages it could have downloaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.h"
#include "core/json.h"

namespace kavro::updater {

// Phases the helper writes.
inline constexpr const char* kPhaseInstalling = "installing";
inline constexpr const char* kPhaseRestarting = "restarting";
inline constexpr const char* kPhaseError = "error";
// Written by the agent, not the helper: an update that ended without the offered version
// running, reported already. Only its target version and message are kept, so that the version
// is not installed again after every restart.
inline constexpr const char* kPhaseSettled = "settled";

// The largest status file read; the helper writes one short line.
inline constexpr size_t kMaxStatusBytes = 64 << 10;
// How much of the end of the helper's log an excerpt is taken from.
inline constexpr size_t kMaxLogTailBytes = 64 << 10;

struct StatusFile {
  std::string Phase;
  std::string TargetVersion;
  std::string Message;
  std::string ReportedAt;
  std::string PackagePath;
  std::string LogPath;
  // The helper's process id, and the id of the agent process that started it: the helper's
  // liveness and whether this process is the restarted one are told by them, never by clocks.
  std::string HelperPID;
  std::string AgentPID;

  // Compact JSON, members in this order, every one but "phase" left out when empty.
  std::string Encode() const;
};

// A status file's text: one JSON object with text members (others are ignored; a member of
// another kind, or no "phase", is an error). Invalid UTF-8 is read as U+FFFD.
Result<StatusFile> ParseStatus(std::string_view text);

// Reads path, bounded; nullopt when it does not exist. A symbolic link is not followed (an
// error), nor is anything but a regular file read.
Result<std::optional<std::string>> ReadOwnFile(const std::string& path, size_t max_bytes);

// Replaces path with data: a new file made exclusively beside it with mode, then renamed over
// it, so a symbolic link planted at path is replaced, never written through.
Error WriteReplacing(const std::string& path, std::string_view data, mode_t mode);

// The last `lines` non-empty lines (trimmed, "\r\n" read as "\n") of the file at path, joined
// with "\n", taken from at most its last kMaxLogTailBytes. Empty for a blank path, a count below
// 1, a file that cannot be read, or a symbolic link.
std::string readLogExcerpt(const std::string& path, int lines);

// The name pattern of downloaded packages in their directory.
inline constexpr std::string_view kPackagePrefix = "kavro-agent-update-";
inline constexpr std::string_view kPackageSuffix = ".ipk";

// True when path names a package the manager could have downloaded: directly in dir, named by
// the pattern.
bool IsOwnPackagePath(const std::string& path, const std::string& dir);
// Deletes path when it is an own package path and a regular file (never a link's target).
// True when it removed it.
bool RemoveOwnPackage(const std::string& path, const std::string& dir);

// Whether the process with the id in text (a positive decimal number) exists; nullopt when
// text is no such number.
std::optional<bool> ProcessExists(std::string_view text);

}  // namespace kavro::updater
