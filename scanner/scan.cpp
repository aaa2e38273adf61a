#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/loop.h"
#include "core/process.h"
#include "core/text.h"
#include "scanner/nmap_xml.h"
#include "scanner/scanner.h"

namespace kavro::scanner {

namespace {

// Once nmap has exited, output still buffered in the terminal is read until it stays quiet
// this long; a descendant that kept the terminal open cannot hold the scan longer than the
// drain limit.
constexpr auto kDrainQuiet = std::chrono::milliseconds(200);
constexpr auto kDrainLimit = std::chrono::seconds(2);

std::string progressMessage(const nmapxml::TaskProgress& p, double* pct) {
  auto percent = text::ParseFloat(p.percent);
  *pct = percent && std::isfinite(*percent) ? *percent : 0;
  int64_t remaining = text::ParseInt(p.remaining).value_or(0);
  char buf[64];
  std::snprintf(buf, sizeof buf, ": About %.2f%% done", *pct);
  std::string msg = p.task + buf;
  if (remaining >= 1) msg += " (" + std::to_string(remaining) + " remaining)";
  return msg;
}

// The device a live host stands for; false when it is not up or has no IP address.
bool hostDevice(const nmapxml::Host& h, Device* d) {
  if (!h.valid || h.status != "up") return false;
  for (const auto& a : h.addresses) {
    if (a.addrtype == "mac") {
      d->MAC = text::ToUpper(a.addr);
      d->Vendor = a.vendor;
    } else if ((a.addrtype == "ipv4" || a.addrtype == "ipv6") && d->IP.empty()) {
      d->IP = a.addr;
    }
  }
  if (!h.hostnames.empty()) d->Hostname = h.hostnames.front();
  return !d->IP.empty();
}

// Feeds an nmap report to the XML reader as its bytes arrive. Reading stops at the first
// syntax error or after max_bytes; the caller keeps draining the source either way.
class ReportStream {
 public:
  ReportStream(ProgressFn progress, DeviceFn host, size_t max_bytes)
      : progress_(std::move(progress)), host_(std::move(host)), left_(max_bytes), reader_(handlers()) {}

  // False once reading has stopped.
  bool Feed(std::string_view data) {
    if (stopped_) return false;
    if (data.size() >= left_) {
      data = data.substr(0, left_);
      stopped_ = true;
    }
    left_ -= data.size();
    if (!reader_.Feed(data)) stopped_ = true;
    return !stopped_;
  }

 private:
  nmapxml::Reader handlers() {
    nmapxml::Reader::Handlers h;
    if (progress_) {
      h.progress = [this](const nmapxml::TaskProgress& p) {
        ProgressUpdate u;
        u.Message = progressMessage(p, &u.ProgressPct);
        progress_(u);
      };
    }
    h.host = [this](const nmapxml::Host& xh) {
      Device d;
      if (hostDevice(xh, &d) && host_) host_(d);
    };
    return nmapxml::Reader(nmapxml::Reader::Mode::Stream, std::move(h), false);
  }

  ProgressFn progress_;
  DeviceFn host_;
  size_t left_;
  bool stopped_ = false;
  nmapxml::Reader reader_;
};

// One scan in flight: the hosts found so far, merged by IP, in first-seen order. Loop only.
struct ScanRun {
  Ctx ctx;
  DeviceFn device;
  ScanDone done;
  std::map<std::string, Device> found;
  std::vector<std::string> order;
  std::unique_ptr<ReportStream> report;

  void onHost(const Device& d) {
    auto it = found.find(d.IP);
    bool fresh = it == found.end();
    Device merged = fresh ? Device{} : it->second;
    bool changed = false;
    for (auto [dst, src] : {std::pair{&merged.IP, &d.IP}, {&merged.MAC, &d.MAC}, {&merged.Hostname, &d.Hostname},
                            {&merged.Vendor, &d.Vendor}}) {
      if (dst->empty() && !src->empty()) {
        *dst = *src;
        changed = true;
      }
    }
    if (fresh) order.push_back(d.IP);
    found[d.IP] = merged;
    if (changed && device) device(merged);
  }

  Result<std::vector<Device>> outcome(const Error& err, const process::ExitStatus& status) {
    if (err) {
      if (ctx->Done()) return ctx->Err();
      if (status.signal != 0) return ErrCanceled();
      return Error::Wrap("failed to run nmap", err);
    }
    std::vector<Device> out;
    out.reserve(order.size());
    for (const auto& ip : order) {
      const Device& d = found[ip];
      if (!d.IP.empty() || !d.MAC.empty()) out.push_back(d);
    }
    return out;
  }
};

}  // namespace

Error ParseNmapXMLStream(const ByteReader& read, const ProgressFn& progress, const DeviceFn& host, size_t max_bytes) {
  ReportStream report(progress, host, max_bytes);
  char buf[16384];
  for (;;) {
    long n = read(buf, sizeof buf);
    if (n <= 0 || !report.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  return Error();
}

CommandFn& NmapCommand() {
  static CommandFn fn = [](std::vector<std::string> argv) { return argv; };
  return fn;
}

std::vector<std::string> ScanArgs(const std::string& subnet, const std::string& iface) {
  std::vector<std::string> args = {"-sn", "--stats-every", "2s", "-oX", "-"};
  std::string_view trimmed = text::TrimSpace(iface);
  if (!trimmed.empty() && trimmed != "auto") {
    args.emplace_back("-e");
    args.emplace_back(trimmed);
  }
  args.emplace_back("--");
  args.push_back(subnet);
  return args;
}

void ScanSubnetAsync(const Ctx& ctx, const std::string& subnet, const std::string& iface, ProgressFn progress,
                     DeviceFn device, ScanDone done) {
  std::vector<std::string> argv = {"nmap"};
  for (auto& a : ScanArgs(subnet, iface)) argv.push_back(std::move(a));
  process::Command cmd;
  cmd.argv = NmapCommand()(std::move(argv));
  cmd.output = process::Output::Pty;
  auto started = process::Start(ctx, cmd);
  if (!started) {
    loop::Post([done = std::move(done), err = Error::Wrap("failed to start nmap pty", started.error())] { done(err); });
    return;
  }
  auto run = std::make_shared<ScanRun>();
  run->ctx = ctx;
  run->device = std::move(device);
  run->done = std::move(done);
  run->report = std::make_unique<ReportStream>(std::move(progress), [r = run.get()](const Device& d) { r->onHost(d); },
                                               kMaxReportBytes);
  process::Follow(
      std::move(*started),
      [run](std::string_view data) {
        // Whatever follows a report that stopped parsing is still read, so nmap never blocks on
        // a full terminal.
        run->report->Feed(data);
        return true;
      },
      [run](Error err, process::ExitStatus status) {
        ScanDone finished = std::move(run->done);
        finished(run->outcome(err, status));
      },
      process::Drain{kDrainQuiet, kDrainLimit});
}

Result<std::vector<Device>> ScanSubnet(const Ctx& ctx, const std::string& subnet, const std::string& iface,
                                       const ProgressFn& progress, const DeviceFn& device) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::vector<Device>>> out;
  ScanSubnetAsync(ctx, subnet, iface, progress, device, [&](Result<std::vector<Device>> r) {
    std::lock_guard l(mu);
    out = std::move(r);
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace kavro::scanner
