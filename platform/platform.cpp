#include "platform/platform.h"

#include <algorithm>
#include <mutex>

#include "core/fs.h"
#include "core/loop.h"
#include "core/text.h"
#include "systools/systools.h"

namespace kavro::platform {

namespace {

constexpr size_t kMaxReleaseFile = 64 << 10;

struct archEntry {
  std::string name;
  int64_t priority = 0;
};

// The package manager is one of the router's shared tools: it runs through their one runner.
void runReal(const Ctx& ctx, const std::vector<std::string>& argv, System::OutputDone done) {
  systools::RunAsync(ctx, argv, [done = std::move(done)](Error err, std::string out) {
    if (err) return done(std::move(err));
    done(std::move(out));
  });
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

void Detect(const System& sys, InfoDone done) {
  // The release file is a few lines read once; the package manager is followed, not waited for.
  auto finish = [readFile = sys.ReadFile, path = sys.ReleasePath, done = std::move(done)](std::string arch) {
    Info info;
    info.PackageArch = arch.empty() ? std::string(FallbackArch()) : std::move(arch);
    if (readFile) {
      auto content = readFile(path);
      if (content) info.OpenWrtRelease = ParseOpenWrtRelease(*content);
    }
    done(std::move(info));
  };
  if (!sys.Run) return finish("");
  auto [ctx, cancel] = WithTimeout(Background(), sys.OpkgTimeout);
  sys.Run(ctx, {"opkg", "print-architecture"},
          [cancel = cancel, finish = std::move(finish)](Result<std::string> out) mutable {
            cancel();
            finish(out ? ParsePackageArch(*out) : "");
          });
}

System& DefaultSystem() {
  static System sys{runReal, readReal};
  return sys;
}

void Current(InfoDone done) {
  struct State {
    std::mutex mu;
    bool started = false, known = false;
    Info info;
    std::vector<InfoDone> waiting;
  };
  static State st;
  std::optional<Info> known;
  {
    std::lock_guard lk(st.mu);
    if (st.known) {
      known = st.info;
    } else {
      st.waiting.push_back(std::move(done));
      if (st.started) return;
      st.started = true;
    }
  }
  if (known) return done(std::move(*known));
  Detect(DefaultSystem(), [](Info info) {
    std::vector<InfoDone> waiting;
    {
      std::lock_guard lk(st.mu);
      st.info = std::move(info);
      st.known = true;
      waiting.swap(st.waiting);
    }
    // On the loop, as promised, also when the detection answered inside the call.
    loop::Post([waiting = std::move(waiting)] {
      Info known;
      {
        std::lock_guard lk(st.mu);
        known = st.info;
      }
      for (const auto& w : waiting) w(known);
    });
  });
}

}  // namespace kavro::platform
