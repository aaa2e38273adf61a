#include "platform/platform.h"

#include <algorithm>
#include <mutex>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace kavro::platform {

namespace {

// opkg's architecture list is a handful of short lines.
constexpr size_t kMaxOpkgOutput = 64 << 10;
constexpr size_t kMaxReleaseFile = 64 << 10;

struct archEntry {
  std::string name;
  int64_t priority = 0;
};

Result<std::string> runReal(const Ctx& ctx, const std::vector<std::string>& argv) {
  process::Command cmd;
  cmd.argv = argv;
  process::RunResult r;
  if (Error err = process::Run(ctx, cmd, &r, kMaxOpkgOutput)) return err;
  return std::move(r.output);
}

Result<std::string> readReal(const std::string& path) { return fs::ReadFile(path, kMaxReleaseFile); }

}  // namespace

std::string_view FallbackArch() {
#if defined(__x86_64__) && defined(__ILP32__)
  return "amd64p32";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
#if defined(__AARCH64EB__)
  return "arm64be";
#else
  return "arm64";
#endif
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(__mips64)
#if defined(__MIPSEL__)
  return "mips64le";
#else
  return "mips64";
#endif
#elif defined(__mips__)
#if defined(__MIPSEL__)
  return "mipsle";
#else
  return "mips";
#endif
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__powerpc__)
  return "ppc";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

std::string ParsePackageArch(std::string_view output) {
  std::vector<archEntry> entries;
  for (const auto& line : text::Split(output, '\n')) {
    auto f = text::Fields(line);
    if (f.size() != 3 || f[0] != "arch") continue;
    std::string name(text::TrimSpace(f[1]));
    if (name.empty() || name == "all" || name == "noarch") continue;
    auto prio = text::ParseInt(f[2]);
    if (!prio) continue;
    entries.push_back({std::move(name), *prio});
  }
  if (entries.empty()) return "";
  auto best = std::min_element(entries.begin(), entries.end(), [](const archEntry& a, const archEntry& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.name < b.name;
  });
  return best->name;
}

std::optional<std::string> ReleaseField(std::string_view content, std::string_view prefix) {
  for (const auto& line : text::Split(content, '\n')) {
    if (!text::HasPrefix(line, prefix)) continue;
    return std::string(text::Trim(std::string_view(line).substr(prefix.size()), "'\""));
  }
  return std::nullopt;
}

std::string ParseOpenWrtRelease(std::string_view content) {
  return ReleaseField(content, "DISTRIB_RELEASE=").value_or("");
}

Info Detect(const System& sys) {
  Info info;
  if (sys.Run) {
    auto [ctx, cancel] = WithTimeout(Background(), sys.OpkgTimeout);
    auto out = sys.Run(ctx, {"opkg", "print-architecture"});
    cancel();
    if (out) info.PackageArch = ParsePackageArch(*out);
  }
  if (info.PackageArch.empty()) info.PackageArch = std::string(FallbackArch());
  if (sys.ReadFile) {
    auto content = sys.ReadFile(sys.ReleasePath);
    if (content) info.OpenWrtRelease = ParseOpenWrtRelease(*content);
  }
  return info;
}

System& DefaultSystem() {
  static System sys{runReal, readReal};
  return sys;
}

Info Current() {
  static std::once_flag once;
  static Info info;
  std::call_once(once, [] { info = Detect(DefaultSystem()); });
  return info;
}

}  // namespace kavro::platform
