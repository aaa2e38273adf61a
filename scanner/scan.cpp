#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/process.h"
#include "core/text.h"
#include "core/thread.h"
#include "scanner/nmap_xml.h"
#include "scanner/scanner.h"

namespace kavro::scanner {

namespace {

// Once nmap has exited, output still buffered in the terminal is read until it stays quiet
// this long; a descendant that kept the terminal open cannot hold the scan longer than the
// drain limit.
constexpr int kDrainQuietMs = 200;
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

// The master side of nmap's terminal as a byte stream. The end of nmap's output shows up as
// EIO once the last holder of the terminal is gone; Stop tells the stream nmap has exited so
// the end is also found when a descendant keeps the terminal open.
class PtyStream {
 public:
  explicit PtyStream(int fd) : fd_(fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~PtyStream() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  PtyStream(const PtyStream&) = delete;
  PtyStream& operator=(const PtyStream&) = delete;

  void Stop() {
    uint64_t one = 1;
    if (stop_fd_ < 0 || ::write(stop_fd_, &one, sizeof one) < 0) stopped_fallback_ = true;
  }

  long Read(char* buf, size_t n) {
    for (;;) {
      if (stopped_ && Clock::now() >= drain_until_) return 0;
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      nfds_t nfds = stopped_ || stop_fd_ < 0 ? 1 : 2;
      int timeout = stopped_ ? kDrainQuietMs : (stop_fd_ < 0 ? 100 : -1);
      int rc = ::poll(fds, nfds, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return -1;
      if (rc == 0) {
        if (stopped_) return 0;
        if (stopped_fallback_) markStopped();
        continue;
      }
      if (nfds == 2 && (fds[1].revents & POLLIN)) markStopped();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::read(fd_, buf, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0 && errno == EIO) return 0;
        return static_cast<long>(r);
      }
    }
  }

 private:
  void markStopped() {
    if (stopped_) return;
    stopped_ = true;
    drain_until_ = Clock::now() + kDrainLimit;
  }
  int fd_;
  int stop_fd_;
  bool stopped_ = false;
  std::atomic<bool> stopped_fallback_{false};
  Clock::time_point drain_until_{};
};

}  // namespace

Error ParseNmapXMLStream(const ByteReader& read, const ProgressFn& progress, const DeviceFn& host, size_t max_bytes) {
  nmapxml::Reader::Handlers h;
  if (progress) {
    h.progress = [&](const nmapxml::TaskProgress& p) {
      ProgressUpdate u;
      u.Message = progressMessage(p, &u.ProgressPct);
      progress(u);
    };
  }
  h.host = [&](const nmapxml::Host& xh) {
    Device d;
    if (hostDevice(xh, &d) && host) host(d);
  };
  nmapxml::Reader reader(nmapxml::Reader::Mode::Stream, std::move(h), false);
  char buf[16384];
  size_t total = 0;
  while (total < max_bytes) {
    long n = read(buf, std::min(sizeof buf, max_bytes - total));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (!reader.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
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

Result<std::vector<Device>> ScanSubnet(const Ctx& ctx, const std::string& subnet, const std::string& iface,
                                       const ProgressFn& progress, const DeviceFn& device) {
  std::vector<std::string> argv = {"nmap"};
  for (auto& a : ScanArgs(subnet, iface)) argv.push_back(std::move(a));
  process::Command cmd;
  cmd.argv = NmapCommand()(std::move(argv));
  cmd.output = process::Output::Pty;
  auto started = process::Start(ctx, cmd);
  if (!started) return Error::Wrap("failed to start nmap pty", started.error());
  process::Process& proc = **started;

  // Touched only by the reader until it has been joined.
  std::map<std::string, Device> found;
  std::vector<std::string> order;
  auto onHost = [&](const Device& d) {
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
  };

  PtyStream stream(proc.stdout_fd());
  Task reader("nmap-reader", [&] {
    ByteReader rd = [&](char* buf, size_t n) { return stream.Read(buf, n); };
    ParseNmapXMLStream(rd, progress, onHost);
    // Whatever follows a report that stopped parsing is still read, so nmap never blocks on
    // a full terminal.
    char sink[4096];
    while (stream.Read(sink, sizeof sink) > 0) {
    }
  });
  Error err = proc.Wait();
  int signal = proc.status().signal;
  stream.Stop();
  reader.Join();

  if (err) {
    if (ctx->Done()) return ctx->Err();
    if (signal != 0) return ErrCanceled();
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

}  // namespace kavro::scanner
