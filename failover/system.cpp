#include "failover/system.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs.h"
#include "core/loop.h"
#include "core/process.h"
#include "failover/health.h"
#include "failover/interfaces.h"
#include "failover/state.h"
#include "systools/systools.h"

namespace kavro::failover {

namespace {

// ubus answers in milliseconds; a wedged ubusd must not hold discovery for ever.
constexpr Duration kUbusTimeout = std::chrono::seconds(5);

std::vector<std::string> cat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Runs argv through the agent's one tool runner; done gets the output (bounded by the runner).
void capture(const Ctx& ctx, const std::vector<std::string>& argv, OutputFn done) {
  systools::RunAsync(ctx, argv, [done = std::move(done)](Error e, std::string out) {
    if (e) return done(std::move(e));
    done(std::move(out));
  });
}

// As capture, for a command whose output nobody reads.
void run(const Ctx& ctx, const std::vector<std::string>& argv, DoneFn done) {
  systools::RunAsync(ctx, argv, [done = std::move(done)](Error e, std::string) { done(std::move(e)); });
}

// A run whose output goes nowhere at all (the user hook: its output is not read, and a chatty
// hook must not fail for it).
void runAsync(const Ctx& ctx, std::vector<std::string> argv, DoneFn done) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  cmd.output = process::Output::Null;
  process::RunAsync(ctx, cmd, 0, [done = std::move(done)](Error e, process::RunResult) { done(e); });
}

Error fileError(const std::string& step, int err) {
  Error e = ErrnoError(step, err);
  if (err == ENOENT) return Error::WithCause(e.text(), fs::ErrNotExist());
  return e;
}

}  // namespace

System DefaultSystem() {
  System s;
  s.uciShow = [](const Ctx& ctx, const std::string& package, OutputFn done) {
    systools::UciShow(ctx, package, std::move(done));
  };
  s.ipJSON = [](const Ctx& ctx, const std::vector<std::string>& args, OutputFn done) {
    systools::IpJSON(ctx, args, std::move(done));
  };
  s.ipAddrJSONOutput = [](const Ctx& ctx, const std::vector<std::string>& args, OutputFn done) {
    systools::IpJSON(ctx, cat({"addr"}, args), std::move(done));
  };
  s.ubusDump = [](const Ctx& ctx, OutputFn done) {
    auto [c, cancel] = WithTimeout(ctx, kUbusTimeout);
    systools::NetifdDump(c, [cancel = cancel, done = std::move(done)](Result<std::string> out) {
      cancel();
      done(std::move(out));
    });
  };
  s.runIP = [](const Ctx& ctx, const std::vector<std::string>& args, DoneFn done) {
    run(ctx, cat({"ip"}, args), std::move(done));
  };
  s.runPing = [](const Ctx& ctx, const std::vector<std::string>& args, DoneFn done) {
    run(ctx, cat({"ping"}, args), std::move(done));
  };
  s.pingTarget = [runPing = s.runPing](const Ctx& ctx, const std::string& target, Duration timeout, uint16_t,
                                       uint16_t, const WANInterface& wan, DoneFn done) {
    pingWithCommand(ctx, target, timeout, wan, runPing, std::move(done));
  };
  s.runConntrack = [](const Ctx& ctx, const std::vector<std::string>& args, DoneFn done) {
    run(ctx, cat({"conntrack"}, args), std::move(done));
  };
  s.readFile = [](const std::string& path) { return fs::ReadFile(path, kMaxStateFile); };
  s.writeStateFile = [](const std::string& path, const std::string& data, mode_t mode) {
    return fs::WriteFile(path, data, mode);
  };
  s.writeFile = s.writeStateFile;
  s.renameFile = [](const std::string& from, const std::string& to) { return fs::Rename(from, to); };
  s.mkdirAll = [](const std::string& path, mode_t mode) { return fs::MkdirAll(path, mode); };
  s.pidOf = [](const Ctx& ctx, const std::string& name, OutputFn done) {
    capture(ctx, {"pidof", name}, std::move(done));
  };
  s.runKill = [](const Ctx& ctx, const std::vector<std::string>& args, DoneFn done) {
    run(ctx, cat({"kill"}, args), std::move(done));
  };
  s.rebootSystem = [](const Ctx& ctx, DoneFn done) { run(ctx, {"/sbin/reboot"}, std::move(done)); };
  s.uciSetEnabled = [](const Ctx& ctx, const std::string& section, bool enabled, DoneFn done) {
    run(ctx, {"uci", "set", section + ".enabled=" + (enabled ? "1" : "0")}, std::move(done));
  };
  s.uciCommit = [](const Ctx& ctx, const std::string& package, DoneFn done) {
    run(ctx, {"uci", "commit", package}, std::move(done));
  };
  s.serviceControl = [](const Ctx& ctx, const std::string& name, const std::string& action, DoneFn done) {
    run(ctx, {"service", name, action}, std::move(done));
  };
  s.statFile = [](const std::string& path) -> Result<struct stat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0) return fileError("stat " + path, errno);
    return st;
  };
  s.chmodFile = [](const std::string& path, mode_t mode) -> Error {
    if (::chmod(path.c_str(), mode) < 0) return fileError("chmod " + path, errno);
    return {};
  };
  s.runScript = [](const Ctx& ctx, const std::string& path, const std::vector<std::string>& env, DoneFn done) {
    // Children inherit the agent's environment; env -i starts the hook with exactly the given
    // one. An argument holding "=" would be read by env as one more variable.
    if (path.find('=') != std::string::npos) {
      loop::Post([done = std::move(done), path] { done(Error::New("user script path holds \"=\": " + path)); });
      return;
    }
    runAsync(ctx, cat(cat({"env", "-i"}, env), {path}), std::move(done));
  };
  return s;
}

}  // namespace kavro::failover
