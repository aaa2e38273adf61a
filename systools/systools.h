// Every call the agent makes to the router's shared tools `ip`, `ping` and `uci`, with the
// output forms it relies on. The callers own the decisions; this file owns the arguments and
// the parsing. Every run goes through the replaceable `Runner()` so tests can stand in for the
// tools.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace kavro::systools {

// The end of one run: a non-zero exit or a failure to start is the error; the output is what
// was read either way.
using RunDone = std::function<void(Error err, std::string output)>;
// Starts argv (no shell) bound to ctx and returns at once; done runs once with the outcome.
// Captures standard output, or output and error together when combined is set. The real
// runner follows the child from the loop (no thread waits for it) and calls done there.
using RunFn = std::function<void(const Ctx& ctx, const std::vector<std::string>& argv, bool combined, RunDone done)>;
// The real tools (default) or a test's stand-in.
RunFn& Runner();
// Runs argv through Runner(). done runs on the loop, or inside this call when a stand-in
// answers at once.
void RunAsync(const Ctx& ctx, const std::vector<std::string>& argv, RunDone done, bool combined = false);

// ---- ip -------------------------------------------------------------------------------------

struct AddrInfo {
  std::string family;  // "inet" for IPv4
  std::string local;
  int prefixlen = 0;
  std::string broadcast;
};
struct Link {
  std::string ifname;
  std::vector<std::string> flags;  // "UP", "BROADCAST", "LOWER_UP", "LOOPBACK", "POINTOPOINT" ...
  std::vector<AddrInfo> addr_info;
  bool HasFlag(std::string_view f) const;
};
// The output of ip -j addr show.
Result<std::vector<Link>> ParseIpAddrJSON(std::string_view out);

struct Neighbour {
  std::string ip;
  std::string mac;  // the text after "lladdr", as printed; empty when the entry has none
  size_t fields = 0;  // white-space separated fields of the line (short lines are not entries)
};
// The output of ip neigh.
std::vector<Neighbour> ParseIpNeigh(std::string_view out);
// The first "lladdr" MAC of ip neigh show ADDRESS (17 characters of hex digits and colons),
// lower case; nullopt when no entry has one.
std::optional<std::string> FindLladdr(std::string_view out);

struct Route {
  std::string dst;
  std::string gateway;
  std::string dev;
  int64_t metric = 0;
  std::string prefsrc;
  std::string protocol;
};
// The output of ip -j route show default.
Result<std::vector<Route>> ParseRoutesJSON(std::string_view out);

// ---- ping -----------------------------------------------------------------------------------

struct PingArgs {
  int count = 1;
  int wait_seconds = 1;
  std::string interface;      // added as "-I" interface when non-empty
  bool end_of_options = false;  // "--" before the address so it is never read as an option
  std::string address;
};
std::vector<std::string> PingArgv(const PingArgs& a);
// The average of the first summary line with "min/avg/max": the second of the slash-separated
// values after "=". found is false without such a line or in another shape.
struct PingSummary {
  bool found = false;
  std::optional<double> avg_ms;
};
PingSummary ParsePingSummary(std::string_view out);

// ---- uci ------------------------------------------------------------------------------------

struct UciLine {
  std::string package;
  std::string section;
  std::string option;  // empty for a section line (package.section=type)
  std::string value;   // the type of a section line, or the option value; single quotes removed
};
// The output of uci -q show PACKAGE.
std::vector<UciLine> ParseUciShow(std::string_view out);

}  // namespace kavro::systools
