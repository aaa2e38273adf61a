// Every call the agent makes to the router's shared tools `ip`, `ping`, `uci`, `ubus` and
// `opkg`, with the output forms it relies on. The callers own the decisions; this file owns the
// arguments and the parsing: each output form has its one reader here. Every run goes through
// the replaceable `Runner()` so tests can stand in for the tools.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/process.h"

namespace kavro::systools {

// The bound on what one run of a tool may print (and on what the readers below take).
inline constexpr size_t kMaxToolOutput = 4 << 20;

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

// The runs whose output one of the readers below takes, through RunAsync: done gets the
// standard output, or the run's error.
using OutputDone = std::function<void(Result<std::string>)>;
// uci -q show PACKAGE (for ParseUciShow).
void UciShow(const Ctx& ctx, const std::string& package, OutputDone done);
// ip -j ARGS... (for ParseRoutesJSON, ParseIpAddrJSON).
void IpJSON(const Ctx& ctx, const std::vector<std::string>& args, OutputDone done);
// ubus call network.interface dump (for ParseInterfaceDump). ubus waits for ubusd without a
// bound of its own: callers bound ctx.
void NetifdDump(const Ctx& ctx, OutputDone done);

// ---- ip -------------------------------------------------------------------------------------

// The JSON readers below take `ip -j` output as iproute2 prints it: an array of objects. A
// member they read must have its JSON type when present (null counts as absent); anything else
// is an error naming the member, so a garbled reading never passes for a route that matches
// everything.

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
// The output of ip -j addr show. The error is the bare cause (the caller names the step).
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
// The output of ip -j route show default, in the kernel's order; a metric up to INT64_MAX. The
// error is the bare cause.
Result<std::vector<Route>> ParseRoutesJSON(std::string_view out);

// ---- ping -----------------------------------------------------------------------------------

struct PingArgs {
  int count = 1;
  int64_t wait_seconds = 1;
  std::string interface;      // added as "-I" interface when non-empty
  bool end_of_options = false;  // "--" before the address so it is never read as an option
  std::string address;
};
// ping -c COUNT -W WAIT [-I INTERFACE] [--] ADDRESS, argv[0] being "ping".
std::vector<std::string> PingArgv(const PingArgs& a);
// The average of the first summary line with "min/avg/max": the second of the slash-separated
// values after "=". found is false without such a line or in another shape.
struct PingSummary {
  bool found = false;
  std::optional<double> avg_ms;
};
PingSummary ParsePingSummary(std::string_view out);

// ---- uci ------------------------------------------------------------------------------------

// One section of `uci show` output.
struct UciSection {
  std::string package;
  std::string name;  // "wan", or "@zone[0]" for an anonymous section
  std::string type;
  std::map<std::string, std::string> options;
  std::map<std::string, std::vector<std::string>> lists;
  // The list items of option, then its single value when that is not blank.
  std::vector<std::string> Values(const std::string& option) const;
  // The single value of option; empty when it has none.
  std::string Option(const std::string& option) const;
  bool operator==(const UciSection&) const = default;
};

// Reads `uci show` output: package.section=type and package.section.option=value lines, in the
// order of first appearance of each section. A value is read as uci prints it: single-quoted
// items separated by blanks ('a b' is one item, 'a' 'b' a list of two), a quote inside an item
// written '\''. A line of two or more such items is a list; a key repeated within a section
// becomes a list too. A value in another shape (unquoted, double-quoted, one item) is one value
// with the blanks and every ' and " around it trimmed. Lines without "=" or with a one-part key
// are skipped; of a key with more than three parts the third names the option.
std::vector<UciSection> ParseUciShow(std::string_view out);

// ---- ubus -----------------------------------------------------------------------------------

// One interface of `ubus call network.interface dump`, as netifd reports it (text untrimmed).
struct NetifdInterface {
  std::string interface;  // the logical name ("lan", "wan")
  bool up = false;        // only a JSON true counts
  std::string device;
  std::string l3_device;                     // the device that carries its traffic
  std::vector<std::string> ipv4_addresses;  // "ipv4-address"[].address, strings only
  bool default_route = false;  // a route with mask 0 to 0.0.0.0 or :: (target trimmed)
};
// The dump's interfaces; members of other types and entries that are not objects are skipped.
// Errors (bare causes): the JSON reader's, "not a json object", "no interface list".
Result<std::vector<NetifdInterface>> ParseInterfaceDump(std::string_view out);

}  // namespace kavro::systools
