// The agent's version text: set at build time, normalised once at process start, read-only
// afterwards.
#pragma once

#include <optional>
#include <string>

namespace kavro {

// The normalised version ("1.0.1-104", "git-0123456789ab-dirty", "dev", "unknown").
const std::string& AgentVersion();

// What the executable knows about how it was built, standing in for embedded build information.
struct BuildInfo {
  std::string main_version;   // the module version; "(devel)" when unknown
  std::string vcs_revision;   // the revision recorded at configure time
  std::string vcs_modified;   // "true" when the tree had changes
};

// Normalises a raw version text: trims it, drops a "v" before a digit, and falls back to the
// build information when the text is empty or "dev".
std::string NormalizeVersion(const std::string& raw, const std::optional<BuildInfo>& info);

// Sets AgentVersion from the build settings; called once at start, before any thread runs.
void InitAgentVersion();
// For tests and tools that need another value.
void SetAgentVersionForTest(const std::string& v);

}  // namespace kavro
