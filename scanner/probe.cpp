#include <cmath>

#include "core/process.h"
#include "core/text.h"
#include "scanner/nmap_xml.h"
#include "scanner/scanner.h"
#include "systools/systools.h"

namespace kavro::scanner {

namespace {

// ping ran and ended badly (no reply, killed): as opposed to not running at all.
bool exitedUnsuccessfully(const Error& err) {
  return text::HasPrefix(err.text(), "exit status ") || text::HasPrefix(err.text(), "signal: ");
}

}  // namespace

std::vector<std::string> PingArgs(const std::string& ip, int count, int timeout_seconds, const std::string& iface) {
  systools::PingArgs a;
  a.count = count;
  a.wait_seconds = timeout_seconds;
  std::string_view trimmed = text::TrimSpace(iface);
  if (trimmed != "auto") a.interface = std::string(trimmed);
  a.end_of_options = true;
  a.address = ip;
  return systools::PingArgv(a);
}

namespace {

// The outcome of one ping from how it ended and what it printed.
Result<PingResult> pingOutcome(const Error& err, const std::string& out) {
  if (err) {
    if (exitedUnsuccessfully(err) || IsContextError(err)) return PingResult{};
    return Error::Wrap("failed to run ping", err);
  }
  PingResult r;
  r.Success = true;
  auto summary = systools::ParsePingSummary(out);
  if (summary.avg_ms && std::isfinite(*summary.avg_ms)) r.AvgMS = summary.avg_ms;
  return r;
}

}  // namespace

void PingAsync(const Ctx& ctx, const std::string& ip, int count, int timeout_seconds, const std::string& iface,
               PingDone done) {
  systools::RunAsync(
      ctx, PingArgs(ip, count, timeout_seconds, iface),
      [done = std::move(done)](Error err, std::string out) { done(pingOutcome(err, out)); }, true);
}

std::vector<std::string> PortCheckArgs(const std::string& ip) {
  return {"-Pn", "--top-ports", "100", "-oX", "-", "--", ip};
}

void PortCheckAsync(const Ctx& ctx, const std::string& ip, PortCheckDone done) {
  std::vector<std::string> argv = {"nmap"};
  for (auto& a : PortCheckArgs(ip)) argv.push_back(std::move(a));
  process::Command cmd;
  cmd.argv = NmapCommand()(std::move(argv));
  cmd.output = process::Output::Pipe;
  cmd.stderr_to_null = true;
  process::RunAsync(ctx, cmd, kMaxPortCheckBytes, [done = std::move(done)](Error err, process::RunResult run) {
    if (err) return done(Error::Wrap("failed to run port check", err));
    done(ParsePortCheckXML(run.output));
  });
}

Result<PortCheckResult> ParsePortCheckXML(std::string_view xml) {
  const std::string step = "failed to unmarshal nmap xml";
  if (xml.size() > kMaxPortCheckBytes)
    return Error::Wrap(step, Error::New("report exceeds " + std::to_string(kMaxPortCheckBytes) + " bytes"));
  PortCheckResult r;
  bool bad_port = false;
  nmapxml::Reader::Handlers h;
  h.host = [&](const nmapxml::Host& host) {
    if (!host.valid) {
      bad_port = true;
      return;
    }
    for (const auto& p : host.ports) {
      if (p.state == "open") r.Open.push_back(p.portid);
      else if (p.state == "filtered") r.Filtered.push_back(p.portid);
      else if (p.state == "closed") r.Closed.push_back(p.portid);
    }
  };
  nmapxml::Reader reader(nmapxml::Reader::Mode::Document, std::move(h), true);
  reader.Feed(xml);
  std::string derr = reader.DocumentError();
  if (!derr.empty()) return Error::Wrap(step, Error::New(derr));
  if (bad_port) return Error::Wrap(step, Error::New("invalid portid"));
  return r;
}

}  // namespace kavro::scanner
