// Test helpers for the scanner and the scan jobs: a temporary directory holding stand-in tools
// started in place of the real ones, and a private LAN built from network namespaces (a scanner
// namespace with a bridge and a few hosts, each in a namespace of its own, on 10.231.0.0/16).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/process.h"
#include "core/text.h"
#include "core/loop.h"
#include "scanner/scanner.h"
#include "tests/testutil/run_tool.h"
#include "tests/testutil/tool_runner.h"

namespace kavro::scantest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavro-scan-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes an executable shell script.
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = File(name);
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string path_;
};

// For the guard's life the stand-ins in dir (nmap, ping) run in place of the real tools,
// through the nmap command and the shared tool runner rather than PATH.
class StandIns {
 public:
  explicit StandIns(const std::string& dir) : tools_(dir), saved_(scanner::NmapCommand()) {
    scanner::NmapCommand() = [dir, prev = saved_](std::vector<std::string> argv) {
      return prev(testutil::PreferStandIn(dir, std::move(argv)));
    };
  }
  ~StandIns() { scanner::NmapCommand() = saved_; }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

 private:
  testutil::StandInTools tools_;
  scanner::CommandFn saved_;
};

// For the guard's life nmap and ping are started from dir, there or not: over an empty dir
// both tools are missing.
class ToolsOnlyFrom {
 public:
  explicit ToolsOnlyFrom(const std::string& dir)
      : savedNmap_(scanner::NmapCommand()), savedRunner_(systools::Runner()) {
    scanner::NmapCommand() = [dir](std::vector<std::string> argv) {
      argv[0] = dir + "/" + argv[0];
      return argv;
    };
    systools::Runner() = [dir, real = savedRunner_](const Ctx& ctx, const std::vector<std::string>& argv,
                                                    bool combined, systools::RunDone done) {
      std::vector<std::string> args = argv;
      args[0] = dir + "/" + args[0];
      real(ctx, args, combined, std::move(done));
    };
  }
  ~ToolsOnlyFrom() {
    scanner::NmapCommand() = savedNmap_;
    systools::Runner() = savedRunner_;
  }
  ToolsOnlyFrom(const ToolsOnlyFrom&) = delete;
  ToolsOnlyFrom& operator=(const ToolsOnlyFrom&) = delete;

 private:
  scanner::CommandFn savedNmap_;
  systools::RunFn savedRunner_;
};

inline bool Cmd(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto r = testutil::CombinedOutput(Background(), argv);
  if (out) *out = r ? *r : r.error().text();
  return r.ok();
}

// A scanner namespace with br0 = 10.231.0.1/16 and hosts 10.231.0.2, .3, ... each behind a
// veth pair. The namespaces go away with the object (or when a later run finds them orphaned).
class TestLAN {
 public:
  static constexpr const char* kPrefix = "kvscan-";

  explicit TestLAN(int hosts) {
    removeOrphans();
    base_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    scan_ = base_ + "-s";
    if (!Cmd({"ip", "netns", "add", scan_}, &error_)) {
      scan_.clear();
      return;
    }
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", scan_, "link", "set", "lo", "up"},
        {"ip", "-n", scan_, "link", "add", "br0", "type", "bridge"},
        {"ip", "-n", scan_, "addr", "add", "10.231.0.1/16", "dev", "br0"},
        {"ip", "-n", scan_, "link", "set", "br0", "up"},
    };
    for (int i = 0; i < hosts; ++i) {
      std::string h = base_ + "-h" + std::to_string(i + 2);
      std::string ip = "10.231.0." + std::to_string(i + 2);
      std::string vb = "vb" + std::to_string(i + 2);
      if (!Cmd({"ip", "netns", "add", h}, &error_)) return;
      hosts_.push_back(h);
      ips_.push_back(ip);
      steps.push_back({"ip", "-n", scan_, "link", "add", vb, "type", "veth", "peer", "name", "eth0", "netns", h});
      steps.push_back({"ip", "-n", scan_, "link", "set", vb, "master", "br0", "up"});
      steps.push_back({"ip", "-n", h, "addr", "add", ip + "/16", "dev", "eth0"});
      steps.push_back({"ip", "-n", h, "link", "set", "eth0", "up"});
      steps.push_back({"ip", "-n", h, "link", "set", "lo", "up"});
    }
    for (const auto& s : steps)
      if (!Cmd(s, &error_)) return;
    for (const auto& h : hosts_) {
      std::string out;
      Cmd({"ip", "-n", h, "-br", "link", "show", "eth0"}, &out);
      auto f = text::Fields(out);
      macs_.push_back(f.size() >= 3 ? text::ToUpper(f[2]) : "");
    }
    // An empty resolver configuration turns nmap's reverse look-ups off at once instead of
    // letting them time out against servers the namespace cannot reach.
    std::ofstream(dir_.File("resolv.conf")) << "# no servers\n";
    ok_ = true;
  }

  ~TestLAN() {
    for (const auto& h : hosts_) Cmd({"ip", "netns", "del", h});
    if (!scan_.empty()) Cmd({"ip", "netns", "del", scan_});
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& scanNS() const { return scan_; }
  const std::vector<std::string>& hostNS() const { return hosts_; }
  const std::vector<std::string>& ips() const { return ips_; }
  const std::vector<std::string>& macs() const { return macs_; }

  // argv run inside the scanner namespace, with the empty resolver configuration.
  std::vector<std::string> InScanNS(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", scan_, "sh", "-c",
                                    "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", dir_.File("resolv.conf")};
    for (auto& a : argv) out.push_back(std::move(a));
    return out;
  }

  // Process ids living in the scanner namespace.
  // What `ip netns pids` lists, read from /proc directly: the scanner's callbacks ask it on
  // the loop, where no tool run may be waited for.
  std::vector<std::string> ScanNSPids() const {
    std::vector<std::string> pids;
    struct stat want {};
    if (::stat(("/var/run/netns/" + scan_).c_str(), &want) != 0) return pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (struct dirent* e = ::readdir(proc)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat ns {};
      if (::stat(("/proc/" + name + "/ns/net").c_str(), &ns) == 0 && ns.st_dev == want.st_dev &&
          ns.st_ino == want.st_ino)
        pids.push_back(name);
    }
    ::closedir(proc);
    return pids;
  }

  // A TCP socket listening on port in host namespace i (closed by the caller).
  int ListenInHost(size_t i, int port) const {
    int fd = -1;
    std::string path = "/var/run/netns/" + hosts_.at(i);
    std::thread t([&] {
      int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (::setns(ns, CLONE_NEWNET) == 0) fd = listenAny(port);
      ::close(ns);
    });
    t.join();
    return fd;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static int listenAny(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 16) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Namespaces of earlier test processes that died before cleaning up.
  static void removeOrphans() {
    std::string out;
    if (!Cmd({"ip", "netns", "list"}, &out)) return;
    for (const auto& line : text::Split(out, '\n')) {
      auto f = text::Fields(line);
      if (f.empty() || !text::HasPrefix(f[0], kPrefix)) continue;
      auto rest = f[0].substr(std::string_view(kPrefix).size());
      auto pid = text::ParseInt(rest.substr(0, rest.find('-')));
      if (pid && *pid != ::getpid() && ::kill(static_cast<pid_t>(*pid), 0) != 0) Cmd({"ip", "netns", "del", f[0]});
    }
  }

  TempDir dir_;
  std::string base_, scan_, error_;
  std::vector<std::string> hosts_, ips_, macs_;
  bool ok_ = false;
};

// PingAsync's outcome, waited for by the test, and whether it came on the loop.
inline std::pair<Result<scanner::PingResult>, bool> WaitPing(const Ctx& ctx, const std::string& ip, int count,
                                                             int timeout, const std::string& iface) {
  std::promise<std::pair<Result<scanner::PingResult>, bool>> got;
  scanner::PingAsync(ctx, ip, count, timeout, iface,
                     [&](Result<scanner::PingResult> r) { got.set_value({std::move(r), loop::OnLoop()}); });
  return got.get_future().get();
}

// PortCheckAsync's outcome, waited for by the test.
inline Result<scanner::PortCheckResult> WaitPortCheck(const Ctx& ctx, const std::string& ip) {
  std::promise<Result<scanner::PortCheckResult>> got;
  scanner::PortCheckAsync(ctx, ip, [&](Result<scanner::PortCheckResult> r) { got.set_value(std::move(r)); });
  return got.get_future().get();
}

}  // namespace kavro::scantest

