// LAN host discovery with nmap, and the two single-host probes (ping, port check).
// The subnet scan streams: nmap runs on a pseudo-terminal and its XML report is read while it
// is written, so progress and hosts reach the caller while nmap still runs. The scan and the
// ping come in a form that never blocks (for the loop) and one that waits (for the pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::scanner {

// One LAN host, the unit of every scan reply and scan event.
struct Device {
  std::string IP;                      // first IPv4 or IPv6 address nmap reports
  std::string MAC;                     // upper case; may be empty
  std::string Hostname;                // first host name; omitted when empty
  std::string Vendor;                  // vendor nmap derives from the MAC; omitted when empty
  std::vector<int64_t> OpenPorts;      // kept for merges; omitted when empty
  std::optional<bool> IsReachable;     // ping outcome; omitted when unknown
  std::optional<double> PingAvgMS;     // average round trip; omitted when unknown

  json::OrderedJson ToJSON() const;
  friend bool operator==(const Device&, const Device&) = default;
};

struct ProgressUpdate {
  double ProgressPct = 0;
  std::string Message;
};

using ProgressFn = std::function<void(const ProgressUpdate&)>;
using DeviceFn = std::function<void(const Device&)>;

// Reads up to n bytes into buf: the count, 0 at the end of the stream, negative on error.
using ByteReader = std::function<long(char* buf, size_t n)>;

// What one report may feed the XML reader; the rest of the stream is left unread by the
// parser (ScanSubnet still drains it so nmap never blocks on a full terminal).
constexpr size_t kMaxReportBytes = 64 << 20;

// Reads an nmap XML report as it arrives: every "taskprogress" element goes to progress, every
// live host with an address to host. Text outside the report, carriage returns and terminal
// noise are tolerated; the first syntax or read error, the end of the stream or max_bytes ends
// the reading. Always succeeds. Either callback may be empty.
Error ParseNmapXMLStream(const ByteReader& read, const ProgressFn& progress, const DeviceFn& host,
                         size_t max_bytes = kMaxReportBytes);

// Maps the nmap argument list (argv[0] is "nmap") to the command actually started. The real
// one returns it unchanged; tests prefix it or point it at a stand-in.
using CommandFn = std::function<std::vector<std::string>(std::vector<std::string> argv)>;
CommandFn& NmapCommand();

// The argument list of a subnet scan (without the program name).
std::vector<std::string> ScanArgs(const std::string& subnet, const std::string& iface);

using ScanDone = std::function<void(Result<std::vector<Device>>)>;

// Runs nmap host discovery of subnet (through interface iface unless empty or "auto") without
// blocking: nmap's terminal is read and its exit awaited on the loop, where both callbacks run,
// one call at a time, while the scan runs (the device callback gets a host each time its record
// gains a field), and then done with the live hosts in first-seen order. Errors: "failed to
// start nmap pty: ...", the context's own error when it ended (or cancellation when nmap died
// from a signal), "failed to run nmap: ...".
void ScanSubnetAsync(const Ctx& ctx, const std::string& subnet, const std::string& iface, ProgressFn progress,
                     DeviceFn device, ScanDone done);
// The same, waiting for the end (the callbacks still run on the loop). Not for the loop itself.
Result<std::vector<Device>> ScanSubnet(const Ctx& ctx, const std::string& subnet, const std::string& iface,
                                       const ProgressFn& progress, const DeviceFn& device);

// ---- ping and port check -------------------------------------------------------------------

struct PingResult {
  bool Success = false;
  std::optional<double> AvgMS;
  json::OrderedJson ToJSON() const;
};

// The ping argument list: "-c" count "-W" timeout ["-I" iface] "--" ip.
std::vector<std::string> PingArgs(const std::string& ip, int count, int timeout_seconds, const std::string& iface);

// Pings ip without waiting for it: done runs once, on the loop (inside the call when a tool
// stand-in answers at once). An unreachable host (or a ping killed by ctx) is Success false
// without error; the error only says ping could not be run ("failed to run ping: ...").
using PingDone = std::function<void(Result<PingResult>)>;
void PingAsync(const Ctx& ctx, const std::string& ip, int count, int timeout_seconds, const std::string& iface,
               PingDone done);

struct PortCheckResult {
  std::vector<int64_t> Open, Filtered, Closed;  // report order; empty lists are written as null
  json::OrderedJson ToJSON() const;
};

// The port check argument list (without the program name).
std::vector<std::string> PortCheckArgs(const std::string& ip);

// Bound on the report of one port check.
constexpr size_t kMaxPortCheckBytes = 4 << 20;

// Sorts the 100 most common TCP ports of ip into open, filtered and closed with nmap, without
// waiting for it: done runs once, on the loop. Errors: "failed to run port check: ...", or the
// report's parse error.
using PortCheckDone = std::function<void(Result<PortCheckResult>)>;
void PortCheckAsync(const Ctx& ctx, const std::string& ip, PortCheckDone done);
// Parses a complete nmap report. Errors: "failed to unmarshal nmap xml: ...".
Result<PortCheckResult> ParsePortCheckXML(std::string_view xml);

}  // namespace kavro::scanner
