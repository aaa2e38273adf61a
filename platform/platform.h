// Which package architecture the router's package manager uses and which OpenWrt release it
// runs. Detected once per process on first use; presence reports both to the panel.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::platform {

struct Info {
  std::string PackageArch;     // e.g. "x86_64" or "mipsel_24kc"
  std::string OpenWrtRelease;  // e.g. "23.05.3"; empty when unknown
};

using InfoDone = std::function<void(Info)>;

// The detected values to done. The first call starts the detection and every caller until it
// ends gets its values on the loop; once known they are handed over inside the call. Every
// later call gets the same values, even if the system changes meanwhile. Nothing waits for
// the package manager meanwhile.
void Current(InfoDone done);

// System access that detection goes through; tests replace these.
struct System {
  using OutputDone = std::function<void(Result<std::string>)>;
  // Starts argv bound to ctx and reports its standard output to done (on the loop for the
  // real run); a non-zero exit is an error.
  std::function<void(const Ctx& ctx, const std::vector<std::string>& argv, OutputDone done)> Run;
  std::function<Result<std::string>(const std::string& path)> ReadFile;
  Duration OpkgTimeout = std::chrono::seconds(3);
  std::string ReleasePath = "/etc/openwrt_release";
};
// The hooks Current() uses (real implementations by default). Replace before the first call.
System& DefaultSystem();

// One detection with the given hooks, without caching; done runs once, where the package
// manager's run reported (inside the call without one). Never fails.
void Detect(const System& sys, InfoDone done);

// The highest-priority architecture of `opkg print-architecture` output (ties broken by name
// in byte order), ignoring "all" and "noarch"; empty when the output names none.
std::string ParsePackageArch(std::string_view output);
// The DISTRIB_RELEASE value of an openwrt_release file, quotes trimmed; empty without one.
std::string ParseOpenWrtRelease(std::string_view content);
// The processor architecture this agent was built for, in the build tools' short naming
// ("amd64", "386", "arm64", "mipsle" ...). Used when the package manager cannot tell.
std::string_view FallbackArch();

// Value of the first line of content that begins with prefix, with apostrophes and double
// quotes trimmed from both ends; nullopt when no line begins so. Shared with the OS
// description of presence, which reads the same kind of shell-variable files.
std::optional<std::string> ReleaseField(std::string_view content, std::string_view prefix);

}  // namespace kavro::platform
