#include "core/version.h"

#include "core/text.h"

#ifndef KAVRO_AGENT_VERSION
#define KAVRO_AGENT_VERSION "dev"
#endif
#ifndef KAVRO_VCS_REVISION
#define KAVRO_VCS_REVISION ""
#endif
#ifndef KAVRO_VCS_MODIFIED
#define KAVRO_VCS_MODIFIED "false"
#endif

namespace kavro {

namespace {
std::string& slot() {
  static std::string* v = new std::string("unknown");
  return *v;
}

std::string dropV(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.size() > 1 && s[0] == 'v' && s[1] >= '0' && s[1] <= '9') s.remove_prefix(1);
  return std::string(s);
}
}  // namespace

const std::string& AgentVersion() { return slot(); }

std::string NormalizeVersion(const std::string& raw, const std::optional<BuildInfo>& info) {
  std::string v = dropV(raw);
  if (!v.empty() && v != "dev") return v;
  if (info) {
    std::string mod = dropV(info->main_version);
    if (!mod.empty() && mod != "(devel)") return mod;
    std::string rev(text::TrimSpace(info->vcs_revision));
    if (rev.size() > 12) rev.resize(12);
    if (!rev.empty()) return "git-" + rev + (info->vcs_modified == "true" ? "-dirty" : "");
  }
  return v == "dev" ? "dev" : "unknown";
}

void InitAgentVersion() {
  BuildInfo info{"(devel)", KAVRO_VCS_REVISION, KAVRO_VCS_MODIFIED};
  std::optional<BuildInfo> bi;
  if (!info.vcs_revision.empty()) bi = info;
  slot() = NormalizeVersion(KAVRO_AGENT_VERSION, bi);
}

void SetAgentVersionForTest(const std::string& v) { slot() = v; }

}  // namespace kavro
