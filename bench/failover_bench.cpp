// Run by bench/failover.sh inside the router namespace of tests/tools/failover/topology: the
// failover engine with the real `ip` and `ping` (everything else in memory: no file, uci,
// service or reboot of the machine is touched) cuts and restores the primary WAN's gateway
// link a few times and prints, per change, the time from the end of the check that crossed the
// threshold to the return of the route command. With "busy" the pool is full first: long jobs
// (an archive tool that hangs, a download that stalls) on every thread they may take and in
// their whole queue, and blocking work (handlers waiting on a dead cloud) on the rest.
// Usage: failover_bench NAME [cycles] [busy]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/init.h"
#include "core/loop.h"
#include "core/process.h"
#include "core/text.h"
#include "failover/engine.h"
#include "logger/logger.h"
#include "tests/testutil/run_tool.h"

using namespace kavro;
using namespace kavro::failover;
using namespace std::chrono_literals;

namespace {

struct Timing {
  std::mutex mu;
  std::map<std::string, Clock::time_point> lastPing;  // by device
  Clock::time_point lastRead;                         // the last `ip -j route show default` started
  std::vector<double> del, add;                       // milliseconds, the whole span
  std::vector<double> dispatch, command;              // ping's end to the route read; the route command
};

bool sh(const std::vector<std::string>& argv) { return testutil::Output(Background(), argv).ok(); }

bool hasRoute(const System& sys, const std::string& gw) {
  std::promise<Result<std::vector<Route>>> read;
  auto got = read.get_future();
  loop::Post([&] { GetDefaultRoutes(Background(), sys, [&](Result<std::vector<Route>> r) { read.set_value(r); }); });
  auto routes = got.get();
  if (!routes) return false;
  return std::any_of(routes->begin(), routes->end(), [&](const Route& r) { return r.Gateway == gw; });
}

bool waitFor(const std::function<bool()>& pred, Duration limit = 60s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (pred()) return true;
  return false;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: failover_bench NAME [cycles]\n");
    return 2;
  }
  InitProcess();
  std::string name = argv[1];
  int cycles = argc > 2 ? std::atoi(argv[2]) : 5;
  bool busy = argc > 3 && std::string(argv[3]) == "busy";
  auto timing = std::make_shared<Timing>();
  auto [busy_ctx, stop_busy] = WithCancel(Background());
  if (busy) {
    // A hanging archive tool, as a backup would start it; a stalled transfer and a cloud that
    // never answers, as threads that wait until they are let go.
    auto hang = [ctx = busy_ctx] { (void)testutil::Output(ctx, {"sleep", "600"}); };
    auto stall = [ctx = busy_ctx] {
      std::promise<void> gone;
      uint64_t reg = ctx->OnDone([&] { gone.set_value(); });
      gone.get_future().wait();
      ctx->Unregister(reg);
    };
    size_t jobs = 0;
    while (loop::LongJob(jobs % 2 == 0 ? std::function<void()>(hang) : std::function<void()>(stall)) ==
           loop::Admission::Accepted)
      ++jobs;
    for (size_t i = 0; i < loop::kPoolThreads; ++i) loop::Blocking(stall);
    auto s = loop::PoolStats();
    std::printf("pool before the cuts: %zu long jobs admitted (%zu running), %zu threads, %zu busy, %zu items waiting\n",
                jobs, s.long_busy, s.pool_threads, s.pool_busy, s.pool_queued);
  }

  System real = DefaultSystem();
  System sys = real;
  std::mutex filesMu;
  std::map<std::string, std::string> files;
  sys.uciShow = [](const Ctx&, const std::string& package, OutputFn done) {
    if (package != "network") return done(Error::New("exit status 1"));
    done(std::string(
        "network.wan=interface\nnetwork.wan.device='wan1'\nnetwork.wan.metric='10'\nnetwork.wan.dns='192.0.2.53'\n"
        "network.wanb=interface\nnetwork.wanb.device='wan2'\nnetwork.wanb.metric='20'\n"));
  };
  sys.ubusDump = [](const Ctx&, OutputFn done) { done(Error::New("no ubus")); };
  sys.pingTarget = [real, timing](const Ctx& ctx, const std::string& target, Duration timeout, uint16_t id,
                                  uint16_t seq, const WANInterface& wan, DoneFn done) {
    real.pingTarget(ctx, target, timeout, id, seq, wan, [timing, dev = wan.Device, done = std::move(done)](Error e) {
      {
        std::lock_guard l(timing->mu);
        timing->lastPing[dev] = Clock::now();
      }
      done(e);
    });
  };
  sys.ipJSON = [real, timing](const Ctx& ctx, const std::vector<std::string>& args, OutputFn done) {
    {
      std::lock_guard l(timing->mu);
      timing->lastRead = Clock::now();
    }
    real.ipJSON(ctx, args, std::move(done));
  };
  sys.runIP = [real, timing](const Ctx& ctx, const std::vector<std::string>& args, DoneFn done) {
    auto start = Clock::now();
    real.runIP(ctx, args, [timing, args, start, done = std::move(done)](Error e) {
      auto now = Clock::now();
      {
        std::lock_guard l(timing->mu);
        if (args.size() > 6 && args[0] == "route") {
          auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
          auto ping = timing->lastPing[args[6]];
          (args[1] == "del" ? timing->del : timing->add).push_back(ms(now - ping));
          timing->dispatch.push_back(ms(timing->lastRead - ping));
          timing->command.push_back(ms(now - start));
        }
      }
      done(e);
    });
  };
  sys.runConntrack = [](const Ctx&, const std::vector<std::string>&, DoneFn done) { done({}); };
  sys.runKill = sys.runConntrack;
  sys.uciSetEnabled = [](const Ctx&, const std::string&, bool, DoneFn done) { done({}); };
  sys.uciCommit = [](const Ctx&, const std::string&, DoneFn done) { done({}); };
  sys.serviceControl = [](const Ctx&, const std::string&, const std::string&, DoneFn done) { done({}); };
  sys.rebootSystem = [](const Ctx&, DoneFn done) { done(Error::New("no reboot in a bench")); };
  sys.pidOf = [](const Ctx&, const std::string&, OutputFn done) { done(Error::New("exit status 1")); };
  sys.mkdirAll = [](const std::string&, mode_t) { return Error{}; };
  auto write = [&](const std::string& path, const std::string& data, mode_t) {
    std::lock_guard l(filesMu);
    files[path] = data;
    return Error{};
  };
  sys.writeFile = write;
  sys.writeStateFile = write;
  sys.readFile = [&](const std::string& path) -> Result<std::string> {
    std::lock_guard l(filesMu);
    auto it = files.find(path);
    if (it == files.end()) return Error::WithCause("no such file", fs::ErrNotExist());
    return it->second;
  };
  sys.renameFile = [&](const std::string& from, const std::string& to) {
    std::lock_guard l(filesMu);
    files[to] = files[from];
    files.erase(from);
    return Error{};
  };
  sys.statFile = [](const std::string& path) -> Result<struct stat> {
    return Error::WithCause("stat " + path + ": no such file or directory", fs::ErrNotExist());
  };

  Config cfg = DefaultConfig();
  cfg.Enabled = true;
  cfg.CheckInterval = 1s;
  cfg.DownThreshold = 2;
  cfg.UpThreshold = 2;
  cfg.StartupDelay = 0s;
  cfg.PingTimeout = 1s;
  cfg.PingTargets = {"198.18.0.1"};
  cfg.SafetyRebootEnabled = false;
  cfg.UserScriptPath = "";

  logger::Logger quiet = logger::Logger::Text(2, logger::Level::Error);
  auto sysPtr = std::make_shared<const System>(sys);
  auto engine = NewEngine(&quiet, cfg, EngineOptions{&SystemTime(), sysPtr});
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<Error> exited;
  engine->Run(ctx, [&](Error e) { exited.set_value(e); });

  std::string g1 = name + "-g1";
  for (int i = 0; i < cycles; ++i) {
    if (!sh({"ip", "-n", g1, "link", "set", "g1", "down"}) || !waitFor([&] { return !hasRoute(*sysPtr, "10.251.1.1"); })) {
      std::fprintf(stderr, "cycle %d: the route did not go\n", i);
      break;
    }
    if (!sh({"ip", "-n", g1, "link", "set", "g1", "up"}) || !waitFor([&] { return hasRoute(*sysPtr, "10.251.1.1"); })) {
      std::fprintf(stderr, "cycle %d: the route did not come back\n", i);
      break;
    }
  }
  cancel();
  exited.get_future().wait();
  stop_busy();

  std::lock_guard l(timing->mu);
  auto print = [](const char* what, const std::vector<double>& v) {
    double mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    std::printf("%s: %zu changes, median %.1f ms, max %.1f ms (threshold-crossing check's end to the route command's return)\n",
                what, v.size(), median(v), mx);
  };
  print("route removed", timing->del);
  print("route restored", timing->add);
  std::printf("of which: check's end to the route read %.1f ms, ip route add/del itself %.1f ms (medians)\n",
              median(timing->dispatch), median(timing->command));
  return 0;
}
