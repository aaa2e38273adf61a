#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>

#include <CLI/CLI.hpp>

#include "cmd/agent.h"
#include "cmd/completion.h"
#include "cmd/execute.h"
#include "cmd/flags.h"
#include "cmd/kproxy.h"
#include "cmd/mac.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/version.h"
#include "logger/logger.h"
#include "netinfo/public_ip.h"

namespace kavro::cmd {

namespace {

constexpr const char* kProgram = "kavro-agent";
constexpr const char* kRootShort = "OpenWrt Router Agent";
constexpr const char* kRootLong =
    "OpenWrt agent for Teluvant: maintains a WebSocket link to the panel, exposes a local REST API (network scan, "
    "reverse proxy, Tuya), and can run the native failover engine with safety reboot protection.";

// Values of the persistent flags as parsed; applied to the configuration store for the flags
// the command line actually gave.
struct FlagValues {
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, CLI::Option*> options;
};

void addPersistentFlags(CLI::App& app, FlagValues& v) {
  for (const auto& f : PersistentFlags()) {
    std::string names = "--" + f.name;
    if (!f.shorthand.empty()) names = "-" + f.shorthand + "," + names;
    CLI::Option* opt = nullptr;
    switch (f.type) {
      case FlagType::String:
        v.strings[f.name] = f.def;
        opt = app.add_option(names, v.strings[f.name], f.help);
        if (!f.def.empty()) opt->default_str(f.def);
        break;
      case FlagType::Bool:
        v.bools[f.name] = false;
        opt = app.add_flag(names, v.bools[f.name], f.help);
        break;
      case FlagType::Int:
        v.ints[f.name] = std::stoll(f.def);
        opt = app.add_option(names, v.ints[f.name], f.help)->default_str(f.def);
        break;
      case FlagType::StringList:
        opt = app.add_option(names, v.lists[f.name], f.help)->delimiter(',')->allow_extra_args(false);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
    }
    v.options[f.name] = opt;
  }
}

// Defaults of every key, then the flags the command line gave.
void applyFlags(const FlagValues& v) {
  auto& store = config::Global();
  for (const auto& f : PersistentFlags()) {
    if (f.key.empty()) continue;
    config::Value def;
    if (f.type == FlagType::StringList) def.list = std::vector<std::string>{};
    else def.scalar = f.def;
    store.SetDefault(f.key, def);
    if (v.options.at(f.name)->count() == 0) continue;
    config::Value given;
    switch (f.type) {
      case FlagType::String: given.scalar = v.strings.at(f.name); break;
      case FlagType::Bool: given.scalar = v.bools.at(f.name) ? "true" : "false"; break;
      case FlagType::Int: given.scalar = std::to_string(v.ints.at(f.name)); break;
      case FlagType::StringList: given.list = v.lists.at(f.name); break;
    }
    store.SetFlag(f.key, given);
  }
  // Keys without a flag, read from the environment and the file only.
  store.SetDefault(kPublicIPURLKey, config::Value{std::string(netinfo::kDefaultPublicEchoURL), std::nullopt});
  store.SetDefault(kPublicIPFallbackURLKey, config::Value{std::string(netinfo::kDefaultFallbackEchoURL), std::nullopt});
}

// The initialisation hook: configuration first, then the process-wide logger (its level comes
// from the configuration), which logs what was read, so that every line has the same form.
void initConfigAndLogger(const std::string& config_path) {
  auto& store = config::Global();
  auto read = store.ReadFile(config_path);
  auto level = store.GetBool("debug") ? logger::Level::Debug : logger::Level::Info;
  logger::SetDefault(logger::Logger::Text(STDOUT_FILENO, level));
  if (!read) logger::Debug("No config file found or error reading", {{"error", read.error()}});
  else logger::Info("Using config file", {{"file", *read}});
}

std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::Option* o : app.get_options()) {
    for (const auto& l : o->get_lnames()) out.push_back("--" + l);
    for (const auto& s : o->get_snames()) out.push_back("-" + s);
  }
  return out;
}

class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void exactArgs(const std::vector<std::string>& args, size_t n) {
  if (args.size() != n) {
    throw CommandError("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
  }
}

}  // namespace

std::vector<std::string> RewriteArgs(const std::vector<std::string>& argv) {
  if (argv.empty() || fs::Base(argv[0]) != "kproxy") return argv;
  std::vector<std::string> out = {argv[0], "kproxy"};
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

int Execute(const std::vector<std::string>& argv) {
  CLI::App app(std::string(kRootShort) + "\n\n" + kRootLong, kProgram);
  app.set_help_flag("-h,--help", "help for kavro-agent");
  FlagValues flags;
  addPersistentFlags(app, flags);
  bool show_version = false;
  app.add_flag("--version", show_version, "version for kavro-agent");
  std::vector<std::string> root_args;
  app.add_option("args", root_args)->expected(0, -1)->group("");
  app.require_subcommand(0, 1);

  CLI::App* version = app.add_subcommand("version", "Print the version number of kavro-agent.");
  version->fallthrough();
  version->set_help_flag("-h,--help", "help for version");
  std::vector<std::string> version_args;
  version->add_option("args", version_args)->expected(0, -1)->group("");

  CLI::App* mac = app.add_subcommand("mac", "Look up MAC address via ARP table");
  mac->fallthrough();
  mac->set_help_flag("-h,--help", "help for mac");
  MacOptions mac_opts;
  mac->add_flag("--no-ping", mac_opts.no_ping, "Skip ping before ARP lookup (faster but may miss entries)");
  mac->add_option("--ping-timeout", mac_opts.ping_timeout, "Ping timeout in seconds (default: 1)")->default_str("1");
  mac->add_flag("--json", mac_opts.json, "Output as JSON");
  std::vector<std::string> mac_args;
  mac->add_option("ip", mac_args)->expected(0, -1);

  CLI::App* kproxy = app.add_subcommand("kproxy", "Managed kproxy launcher for tricky LAN devices.");
  kproxy->fallthrough();
  kproxy->set_help_flag("-h,--help", "help for kproxy");
  KproxyOptions kproxy_opts;
  kproxy->add_flag("-j,--json", kproxy_opts.json, "Emit JSONL events");
  kproxy->add_option("-t,--ttl", kproxy_opts.ttl, "Auto-shutdown after N seconds (0 = disabled)")->default_str("0");
  kproxy->add_option("-s,--source-ip", kproxy_opts.source_ip, "Source IPv4 to use for upstream");
  kproxy->add_option("-d,--source-dev", kproxy_opts.source_dev, "Interface to bind source-ip/fallback (default: br-lan)")
      ->default_str("br-lan");
  std::vector<std::string> kproxy_args;
  kproxy->add_option("upstream", kproxy_args)->expected(0, -1);

  CLI::App* help = app.add_subcommand("help", "Help about any command");
  help->fallthrough();
  std::vector<std::string> help_args;
  help->add_option("command", help_args)->expected(0, -1);

  CLI::App* completion = app.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->fallthrough();
  std::vector<std::string> completion_args;
  completion->add_option("shell", completion_args)->expected(0, -1);

  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(cargv.size()), cargv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    std::cerr << "Run '" << kProgram << " --help' for usage.\n";
    std::cerr << e.what() << "\n";
    return 1;
  }

  if (show_version && !app.got_subcommand(version) && !app.got_subcommand(mac) && !app.got_subcommand(help) &&
      !app.got_subcommand(completion) && !app.got_subcommand(kproxy)) {
    std::cout << kProgram << " version " << AgentVersion() << "\n";
    return 0;
  }

  try {
    if (app.got_subcommand(help)) {
      CLI::App* target = &app;
      if (!help_args.empty()) {
        try {
          target = app.get_subcommand(help_args[0]);
        } catch (const CLI::OptionNotFound&) {
          std::cout << "Unknown help topic [`" << help_args[0] << "`]\n";
          target = &app;
        }
      }
      std::cout << target->help();
      return 0;
    }
    if (app.got_subcommand(completion)) {
      exactArgs(completion_args, 1);
      std::vector<CompletionCommand> commands;
      for (CLI::App* sub : app.get_subcommands({})) {
        commands.push_back({sub->get_name(), sub->get_description(), optionNames(*sub)});
      }
      std::vector<std::string> root_flags;
      for (const auto& f : PersistentFlags()) {
        root_flags.push_back("--" + f.name);
        if (!f.shorthand.empty()) root_flags.push_back("-" + f.shorthand);
      }
      std::string script = CompletionScript(completion_args[0], kProgram, root_flags, commands);
      if (script.empty()) throw CommandError("unknown shell \"" + completion_args[0] + "\"");
      std::cout << script;
      return 0;
    }

    applyFlags(flags);
    initConfigAndLogger(flags.strings.at("config"));

    if (app.got_subcommand(version)) {
      if (!version_args.empty()) throw CommandError("unknown command \"" + version_args[0] + "\" for \"kavro-agent version\"");
      std::cout << kProgram << " v" << AgentVersion() << "\n";
      return 0;
    }
    if (app.got_subcommand(mac)) {
      exactArgs(mac_args, 1);
      return RunMac(mac_args[0], mac_opts, std::cout, std::cerr);
    }
    if (app.got_subcommand(kproxy)) {
      exactArgs(kproxy_args, 1);
      return RunKproxy(kproxy_args[0], kproxy_opts, std::cout, std::cerr);
    }
    if (!root_args.empty()) throw CommandError("unknown command \"" + root_args[0] + "\" for \"kavro-agent\"");
    RunAgent();
    return 0;
  } catch (const CommandError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    std::cerr << "Run '" << kProgram << " --help' for usage.\n";
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace kavro::cmd
