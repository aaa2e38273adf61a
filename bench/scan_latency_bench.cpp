// Time from nmap writing a host element to the device event leaving the socket: the scan job
// publishes through a real socket client linked to the panel stand-in on loopback, and the
// time is taken when the stand-in has read the frame (and, for comparison, when the job hands
// the event to the client). The program stands in for nmap itself when started under that
// name: it writes a report whose hosts carry the wall-clock time of their own write in the
// host name.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scanner/jobs.h"
#include "socket/client.h"
#include "socket/sender.h"
#include "tests/tools/panel/panel_standin.h"

namespace {

int64_t wallNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void writeAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

int standInNmap(int hosts, int interval_ms) {
  writeAll("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE nmaprun>\n<nmaprun scanner=\"nmap\">\n");
  for (int i = 0; i < hosts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    std::string ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    std::string el = "<host><status state=\"up\" reason=\"arp-response\"/>\n<address addr=\"" + ip +
                     "\" addrtype=\"ipv4\"/>\n<hostnames><hostname name=\"t" + std::to_string(wallNanos()) +
                     "\" type=\"PTR\"/></hostnames>\n</host>\n";
    writeAll(el);
  }
  writeAll("<runstats><finished/></runstats>\n</nmaprun>\n");
  return 0;
}

// Hands every event on to the socket client, noting when the job handed over each first
// device event.
class TimingSender : public kavro::socket::Sender {
 public:
  explicit TimingSender(std::shared_ptr<kavro::socket::Client> link) : link_(std::move(link)) {}
  bool IsConnected() const override { return link_->IsConnected(); }
  kavro::Error SendMessage(const kavro::Ctx& ctx, const kavro::json::OrderedJson& p) override {
    int64_t now = wallNanos();
    auto it = p.find("devices");
    if (it != p.end() && it->size() == 1 && !(*it)[0].contains("is_reachable")) {
      std::string name = (*it)[0].value("hostname", "");
      if (name.size() > 1 && name[0] == 't') {
        std::lock_guard l(mu);
        latencies.push_back(double(now - std::stoll(name.substr(1))) / 1e6);
      }
    }
    auto err = link_->SendMessage(ctx, p);
    if (p.value("state", "") != "running") done = true;
    return err;
  }
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<bool> done{false};

 private:
  std::shared_ptr<kavro::socket::Client> link_;
};

// Times the first arrival of each host at the panel stand-in.
struct Arrivals {
  std::mutex mu;
  std::map<std::string, double> first;  // host name -> ms from its write
  void line(const std::string& text) {
    int64_t now = wallNanos();
    static const std::regex host(R"(hostname\\?"\s*:\s*\\?"t(\d+))");
    std::lock_guard l(mu);
    for (std::sregex_iterator m(text.begin(), text.end(), host), end; m != end; ++m) {
      std::string stamp = (*m)[1];
      first.emplace(stamp, double(now - std::stoll(stamp)) / 1e6);
    }
  }
};

void report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%s: none\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v[std::min(v.size() - 1, size_t(p * double(v.size())))]; };
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%s (%zu hosts)\n  min %.3f ms  median %.3f ms  mean %.3f ms  p99 %.3f ms  max %.3f ms\n", what,
              v.size(), v.front(), pct(0.5), sum / double(v.size()), pct(0.99), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = std::getenv("SCAN_BENCH_HOSTS") ? std::atoi(std::getenv("SCAN_BENCH_HOSTS")) : 200;
  int interval = std::getenv("SCAN_BENCH_INTERVAL_MS") ? std::atoi(std::getenv("SCAN_BENCH_INTERVAL_MS")) : 20;
  if (std::filesystem::path(argv[0]).filename() == "nmap") return standInNmap(hosts, interval);
  (void)argc;

  // Put this program first on the search path under the name nmap.
  auto dir = std::filesystem::temp_directory_path() / ("kavro-scan-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), dir / "nmap");
  std::string path = dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  kavro::panelstandin::Standin panel;
  auto arrivals = std::make_shared<Arrivals>();
  panel.SetLineSink([arrivals](const std::string& text) { arrivals->line(text); });
  if (auto err = panel.Start()) {
    std::fprintf(stderr, "panel stand-in: %s\n", err.text().c_str());
    return 1;
  }
  auto link = kavro::socket::NewClient({panel.URL(), "", ""});
  link->AddSubscriptionChannel("agent.lifecycle");
  link->Connect();
  for (int i = 0; i < 500 && !link->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!link->IsConnected()) {
    std::fprintf(stderr, "socket client did not link to the panel stand-in\n");
    return 1;
  }

  auto sender = std::make_shared<TimingSender>(link);
  kavro::scanner::ScanManager::Deps deps;
  bool pings = !std::getenv("SCAN_BENCH_NO_PINGS");
  if (!pings) {
    deps.ping = [](const kavro::Ctx&, const std::string&, int, int, const std::string&, kavro::scanner::PingDone done) {
      done(kavro::scanner::PingResult{true, 0.1});
    };
  }
  auto manager = kavro::scanner::ScanManager::New(sender, "agent-00000000000000000000000000000000", deps);
  auto [snap, err] = manager->Start("127.0.0.0/16", "", std::chrono::seconds(120));
  if (err) {
    std::fprintf(stderr, "start: %s\n", err.text().c_str());
    return 1;
  }
  while (!sender->done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last frames in flight
  {
    std::promise<void> stopped;
    link->Stop([&stopped](kavro::Error) { stopped.set_value(); });
    stopped.get_future().wait();
  }
  panel.Stop();
  std::filesystem::remove_all(dir);

  std::vector<double> handed, received;
  {
    std::lock_guard l(sender->mu);
    handed = sender->latencies;
  }
  {
    std::lock_guard l(arrivals->mu);
    for (const auto& [name, ms] : arrivals->first) received.push_back(ms);
  }
  if (received.empty()) {
    std::fprintf(stderr, "no device events measured (scan %s: %s)\n", kavro::JobStateText(manager->Status().State),
                 manager->Status().Error.c_str());
    return 1;
  }
  std::printf("one host every %d ms, automatic pings %s\n", interval, pings ? "on" : "off");
  report("host element written -> device event read by the panel stand-in over the socket", received);
  report("host element written -> device event handed to the socket client", handed);
  return 0;
}
