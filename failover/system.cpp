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

Result<std::string> capture(const Ctx& ctx, const std::vector<std::string>& argv) {
  process::Command cmd;
  cmd.argv = argv;
  process::RunResult r;
  if (Error e = process::Run(ctx, cmd, &r, kMaxToolOutput)) return e;
  return std::move(r.output);
}

Error run(const Ctx& ctx, const std::vector<std::string>& argv) {
  process::Command cmd;
  cmd.argv = argv;
  cmd.output = process::Output::Null;
  process::RunResult r;
  return process::Run(ctx, cmd, &r, 0);
}

Result<std::string> tool(const Ctx& ctx, const std::vector<std::string>& argv) {
  std::string out;
  if (Error e = systools::Run(ctx, argv, &out)) return e;
  return out;
}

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
  s.uciShow = [](const Ctx& ctx, const std::string& package) { return tool(ctx, {"uci", "-q", "show", package}); };
  s.ipJSON = [](const Ctx& ctx, const std::vector<std::string>& args) { return tool(ctx, cat({"ip", "-j"}, args)); };
  s.ipAddrJSONOutput = [](const Ctx& ctx, const std::vector<std::string>& args) {
    return tool(ctx, cat({"ip", "-j", "addr"}, args));
  };
  s.ubusDump = [](const Ctx& ctx) -> Result<std::string> {
    auto [c, cancel] = WithTimeout(ctx, kUbusTimeout);
    auto out = capture(c, {"ubus", "call", "network.interface", "dump"});
    cancel();
    return out;
  };
  s.runIP = [](const Ctx& ctx, const std::vector<std::string>& args) {
    return systools::Run(ctx, cat({"ip"}, args), nullptr);
  };
  s.runPing = [](const Ctx& ctx, const std::vector<std::string>& args, DoneFn done) {
    runAsync(ctx, cat({"ping"}, args), std::move(done));
  };
  s.pingTarget = [runPing = s.runPing](const Ctx& ctx, const std::string& target, Duration timeout, uint16_t,
                                       uint16_t, const WANInterface& wan, DoneFn done) {
    pingWithCommand(ctx, target, timeout, wan, runPing, std::move(done));
  };
  s.runConntrack = [](const Ctx& ctx, const std::vector<std::string>& args) {
    return run(ctx, cat({"conntrack"}, args));
  };
  s.readFile = [](const std::string& path) { return fs::ReadFile(path, kMaxStateFile); };
  s.writeStateFile = [](const std::string& path, const std::string& data, mode_t mode) {
    return fs::WriteFile(path, data, mode);
  };
  s.writeFile = s.writeStateFile;
  s.renameFile = [](const std::string& from, const std::string& to) { return fs::Rename(from, to); };
  s.mkdirAll = [](const std::string& path, mode_t mode) { return fs::MkdirAll(path, mode); };
  s.pidOf = [](const Ctx& ctx, const std::string& name) { return capture(ctx, {"pidof", name}); };
  s.runKill = [](const Ctx& ctx, const std::vector<std::string>& args) { return run(ctx, cat({"kill"}, args)); };
  s.rebootSystem = [](const Ctx& ctx) { return run(ctx, {"/sbin/reboot"}); };
  s.uciSetEnabled = [](const Ctx& ctx, const std::string& section, bool enabled) {
    return systools::UciSetEnabled(ctx, section, enabled);
  };
  s.uciCommit = [](const Ctx& ctx, const std::string& package) { return systools::UciCommit(ctx, package); };
  s.serviceControl = [](const Ctx& ctx, const std::string& name, const std::string& action) {
    return run(ctx, {"service", name, action});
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
