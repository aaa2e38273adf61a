// Runs one scan-and-persist inside whatever network namespace it is started in and prints
// {"error": text} or {"devices": ...} on standard output, with the most threads the process had
// at once while the scan ran ("threads_max"), the most beyond the main thread, the loop and the
// pool's threads started by then ("threads_beyond_loop_and_pool"), and the names of every thread but the main one
// seen meanwhile ("thread_names"). `ip neigh` answers from a fixture file (the namespace's own
// table is empty); every other tool call is real.
//   tuya_discovery_probe --window-ms=N [--interval-ms=N] [--arp-fixture=FILE]
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <set>
#include <string>

#include "core/fs.h"
#include "core/loop.h"
#include "core/text.h"
#include "systools/systools.h"
#include "tuya/scan.h"

namespace {

struct ThreadSeen {
  size_t most = 0;
  // The most threads seen at once beyond the main one, the loop and the pool's started threads.
  int64_t beyond = 0;
  std::set<std::string> names;  // all but the main thread's
};

void sampleThreads(ThreadSeen& seen) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return;
  const std::string self = std::to_string(::getpid());
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    ++n;
    if (tid == self) continue;
    auto comm = kavro::fs::ReadFile("/proc/self/task/" + tid + "/comm", 64);
    if (comm) seen.names.insert(std::string(kavro::text::TrimSpace(*comm)));
  }
  ::closedir(d);
  seen.most = std::max(seen.most, n);
  // Read after the listing: a pool thread listed was started by then.
  const size_t ours = 1 + 1 + kavro::loop::PoolStats().pool_threads;
  seen.beyond = std::max(seen.beyond, static_cast<int64_t>(n) - static_cast<int64_t>(ours));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro;
  tuya::DiscoveryRunOptions opts;
  std::string arpFixture;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&](std::string_view flag) -> std::optional<int64_t> {
      if (a.rfind(std::string(flag) + "=", 0) != 0) return std::nullopt;
      return text::ParseInt(a.substr(flag.size() + 1));
    };
    if (auto v = num("--window-ms")) opts.window = std::chrono::milliseconds(*v);
    else if (auto v = num("--interval-ms")) opts.request_interval = std::chrono::milliseconds(*v);
    else if (a.rfind("--arp-fixture=", 0) == 0) arpFixture = a.substr(14);
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!arpFixture.empty()) {
    auto real = systools::Runner();
    systools::Runner() = [real, arpFixture](const Ctx& ctx, const std::vector<std::string>& argv, bool combined,
                                            systools::RunDone done) {
      if (argv == std::vector<std::string>{"ip", "neigh"}) {
        auto data = fs::ReadFile(arpFixture);
        if (!data) return done(data.error(), "");
        return done(Error(), *data);
      }
      real(ctx, argv, combined, std::move(done));
    };
  }
  tuya::InitTuyaDataPaths();
  // The loop and a pool thread started and named before counting: a thread is named by itself
  // just after it starts.
  std::promise<void> warm;
  loop::Blocking([&warm] { loop::Post([&warm] { warm.set_value(); }); });
  warm.get_future().wait();
  std::promise<Result<tuya::CacheSnapshot>> result;
  auto saved = result.get_future();
  tuya::ScanAndPersistDevicesWith(opts, [&result](Result<tuya::CacheSnapshot> r) { result.set_value(std::move(r)); });
  ThreadSeen seen;
  do sampleThreads(seen);
  while (saved.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready);
  sampleThreads(seen);
  auto got = saved.get();
  json::Json out = json::Json::object();
  out["threads_max"] = seen.most;
  out["threads_beyond_loop_and_pool"] = seen.beyond;
  out["thread_names"] = seen.names;
  if (!got) {
    out["error"] = got.error().text();
  } else {
    out["updated_at"] = got->updated_at;
    out["ttl_sec"] = got->ttl_sec;
    out["devices"] = got->devices;
  }
  std::printf("%s\n", json::Encode(out).c_str());
  return 0;
}
