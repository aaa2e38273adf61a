// Every way the failover subsystem reaches the router: its commands and files, one replaceable
// function value each. The agent runs with DefaultSystem(); tests hand the engine their own
// table, so no test ever runs a real route, uci, service, firewall or reboot command.
//
// An operation that runs a program starts it with exactly the arguments named (no shell) and
// returns at once; it fails when the program cannot start or exits non-zero, and ending the
// context kills it. Its outcome comes back on the loop, or inside the call itself when it is
// known at once (a caller must be ready for both). The file operations block: they are called
// on the pool, never on the loop.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::failover {

struct WANInterface;

// Reports the end of an asynchronous operation.
using DoneFn = std::function<void(Error)>;
// Reports a program's standard output, or why it failed.
using OutputFn = std::function<void(Result<std::string>)>;

struct System {
  // Output of `uci -q show PACKAGE`.
  std::function<void(const Ctx&, const std::string& package, OutputFn done)> uciShow;
  // Output of `ip -j ARGS...`.
  std::function<void(const Ctx&, const std::vector<std::string>& args, OutputFn done)> ipJSON;
  // Output of `ip -j addr ARGS...`.
  std::function<void(const Ctx&, const std::vector<std::string>& args, OutputFn done)> ipAddrJSONOutput;
  // Output of `ubus call network.interface dump` (the interfaces' layer-3 devices).
  std::function<void(const Ctx&, OutputFn done)> ubusDump;
  // `ip ARGS...`.
  std::function<void(const Ctx&, const std::vector<std::string>& args, DoneFn done)> runIP;
  // One ping of target through the WAN; identifier and sequence are for an implementation
  // that sends its own echo requests (the default runs ping and does not use them). Reports on
  // the loop, never inside the call.
  std::function<void(const Ctx&, const std::string& target, Duration timeout, uint16_t identifier,
                     uint16_t sequence, const WANInterface& wan, DoneFn done)>
      pingTarget;
  // `ping ARGS...` through the shared tool runner, output discarded. Reports on the loop, never
  // inside the call.
  std::function<void(const Ctx&, const std::vector<std::string>& args, DoneFn done)> runPing;
  // `conntrack ARGS...`.
  std::function<void(const Ctx&, const std::vector<std::string>& args, DoneFn done)> runConntrack;
  // The whole file (a missing file is an error that fs::IsNotExist recognises).
  std::function<Result<std::string>(const std::string& path)> readFile;
  // The whole file, created with mode, else truncated.
  std::function<Error(const std::string& path, const std::string& data, mode_t mode)> writeStateFile;
  std::function<Error(const std::string& path, const std::string& data, mode_t mode)> writeFile;
  // rename(2): the state file replaces the old one in one step.
  std::function<Error(const std::string& from, const std::string& to)> renameFile;
  // mkdir -p with mode for the directories it creates.
  std::function<Error(const std::string& path, mode_t mode)> mkdirAll;
  // Output of `pidof NAME`.
  std::function<void(const Ctx&, const std::string& name, OutputFn done)> pidOf;
  // `kill ARGS...`.
  std::function<void(const Ctx&, const std::vector<std::string>& args, DoneFn done)> runKill;
  // `/sbin/reboot`.
  std::function<void(const Ctx&, DoneFn done)> rebootSystem;
  // `uci set PATH.enabled=1|0`.
  std::function<void(const Ctx&, const std::string& section_path, bool enabled, DoneFn done)> uciSetEnabled;
  // `uci commit PACKAGE`.
  std::function<void(const Ctx&, const std::string& package, DoneFn done)> uciCommit;
  // `service NAME ACTION`.
  std::function<void(const Ctx&, const std::string& name, const std::string& action, DoneFn done)> serviceControl;
  // stat(2) (a missing file is an error that fs::IsNotExist recognises).
  std::function<Result<struct stat>(const std::string& path)> statFile;
  std::function<Error(const std::string& path, mode_t mode)> chmodFile;
  // Runs the file with no arguments and exactly env as its environment, output discarded.
  // Reports on the loop, never inside the call.
  std::function<void(const Ctx&, const std::string& path, const std::vector<std::string>& env, DoneFn done)>
      runScript;
};

// The router's real tools and files.
System DefaultSystem();

}  // namespace kavro::failover
