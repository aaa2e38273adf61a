// ScanSubnet against a stand-in nmap on the search path: the arguments, streaming while nmap
// runs, the host merge, terminal noise, and every way a run can end.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/fs.h"
#include "core/loop.h"
#include "scanner/scanner.h"
#include "tests/scanner/scan_testutil.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/process_gone.h"

namespace kavro::scanner {
namespace {

using scantest::StandIns;
using scantest::TempDir;

const char* kHead =
    "cat <<'EOF'\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE nmaprun>\n"
    "<nmaprun scanner=\"nmap\" args=\"nmap -sn\" version=\"7.93\">\n"
    "EOF\n";

std::string hostXML(const std::string& ip, const std::string& mac = "", const std::string& name = "") {
  std::string s = "<host><status state=\"up\"/>\n<address addr=\"" + ip + "\" addrtype=\"ipv4\"/>\n";
  if (!mac.empty()) s += "<address addr=\"" + mac + "\" addrtype=\"mac\" vendor=\"Acme\"/>\n";
  if (!name.empty()) s += "<hostnames><hostname name=\"" + name + "\"/></hostnames>\n";
  return s + "</host>\n";
}
std::string printHost(const std::string& ip, const std::string& mac = "", const std::string& name = "") {
  return "cat <<'EOF'\n" + hostXML(ip, mac, name) + "EOF\n";
}

class ScanSubnetTest : public ::testing::Test {
 protected:
  void nmap(const std::string& body) { dir_.Script("nmap", body); }
  std::vector<std::string> recordedArgs() {
    auto text = fs::ReadFile(dir_.File("args"));
    return text ? text::Split(text::TrimSpace(*text), '\n') : std::vector<std::string>{};
  }

  TempDir dir_;
  StandIns tools_{dir_.path()};
};

TEST_F(ScanSubnetTest, ArgumentsEndOptionsBeforeTheSubnet) {
  nmap("printf '%s\\n' \"$@\" > " + dir_.File("args") + "\n" + kHead + "echo '</nmaprun>'\n");
  struct Case {
    std::string subnet, iface;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.0/24", "", {"-sn", "--stats-every", "2s", "-oX", "-", "--", "192.168.1.0/24"}},
      {"192.168.1.0/24", "auto", {"-sn", "--stats-every", "2s", "-oX", "-", "--", "192.168.1.0/24"}},
      {"192.168.1.0/24", "   ", {"-sn", "--stats-every", "2s", "-oX", "-", "--", "192.168.1.0/24"}},
      {"10.0.0.0/8", " br-lan ", {"-sn", "--stats-every", "2s", "-oX", "-", "-e", "br-lan", "--", "10.0.0.0/8"}},
      {"-iL/etc/passwd", "", {"-sn", "--stats-every", "2s", "-oX", "-", "--", "-iL/etc/passwd"}},
      {" 10.0.0.1 ", "eth0", {"-sn", "--stats-every", "2s", "-oX", "-", "-e", "eth0", "--", " 10.0.0.1 "}},
  };
  for (const auto& c : cases) {
    auto r = ScanSubnet(Background(), c.subnet, c.iface, nullptr, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());  // a report without hosts and a clean exit: empty list, no error
    if (c.subnet == " 10.0.0.1 ") {
      auto got = fs::ReadFile(dir_.File("args"));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, text::Join(c.want, "\n") + "\n");  // untrimmed, spaces kept
    } else {
      EXPECT_EQ(recordedArgs(), c.want) << c.subnet << " / '" << c.iface << "'";
    }
  }
}

// The first host reaches the callback while nmap is still waiting: nmap goes on only once the
// callback has run, and says in its second host whether it saw that happen.
TEST_F(ScanSubnetTest, HostsArriveWhileNmapRuns) {
  std::string go = dir_.File("go");
  nmap(std::string(kHead) +
       "echo '<taskprogress task=\"ARP Ping Scan\" percent=\"42.5\" remaining=\"3\"/>'\n" + printHost("10.0.0.2") +
       "i=0; while [ ! -e " + go + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
       "if [ -e " + go + " ]; then n=seen; else n=missing; fi\n"
       "echo \"<host><status state=\\\"up\\\"/><address addr=\\\"10.0.0.3\\\" addrtype=\\\"ipv4\\\"/>"
       "<hostnames><hostname name=\\\"go-$n\\\"/></hostnames></host>\"\n"
       "echo '</nmaprun>'\n");
  std::vector<ProgressUpdate> progress;
  std::vector<Device> devices;
  auto r = ScanSubnet(
      Background(), "10.0.0.0/24", "", [&](const ProgressUpdate& u) { progress.push_back(u); },
      [&](const Device& d) {
        devices.push_back(d);
        std::ofstream(go) << "1";
      });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Message, "ARP Ping Scan: About 42.50% done (3 remaining)");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].Hostname, "go-seen");
  EXPECT_EQ(*r, devices);
}

TEST_F(ScanSubnetTest, MergesRepeatedHostsInFirstSeenOrder) {
  nmap(std::string(kHead) + "echo 'Warning: something on standard error' >&2\n" + printHost("10.0.0.5") +
       printHost("10.0.0.2", "aa:bb:cc:dd:ee:01") + printHost("10.0.0.5", "", "printer.lan") +
       printHost("10.0.0.5", "", "other-name") + printHost("10.0.0.2", "aa:bb:cc:dd:ee:01") +
       "printf '<host><status state=\"up\"/><address addr=\"AA:00:00:00:00:09\" addrtype=\"mac\"/></host>\\r\\n'\n" +
       printHost("10.0.0.3") + "echo '</nmaprun>'\n");
  std::vector<Device> calls;
  auto r = ScanSubnet(Background(), "10.0.0.0/24", "", nullptr, [&](const Device& d) { calls.push_back(d); });
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ips;
  for (const auto& d : calls) ips.push_back(d.IP + "/" + d.Hostname);
  // The repeat with a name is a change; a second name and an identical repeat are not.
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5/", "10.0.0.2/", "10.0.0.5/printer.lan", "10.0.0.3/"}));
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].IP, "10.0.0.5");
  EXPECT_EQ((*r)[0].Hostname, "printer.lan");
  EXPECT_EQ((*r)[1].MAC, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ((*r)[1].Vendor, "Acme");
  EXPECT_EQ((*r)[2].IP, "10.0.0.3");
}

TEST_F(ScanSubnetTest, TruncatedReportAndNoiseStillEndCleanly) {
  // A malformed element stops parsing; nmap keeps writing 2 MB more and exits, which must
  // not block on a full terminal.
  nmap(std::string(kHead) + printHost("10.0.0.2") + "echo '<host <broken'\n" +
       "head -c 2000000 /dev/zero | tr '\\0' 'x'\n" + printHost("10.0.0.3") + "exit 0\n");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  auto r = ScanSubnet(ctx, "10.0.0.0/24", "", nullptr, nullptr);
  cancel();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].IP, "10.0.0.2");
}

TEST_F(ScanSubnetTest, DescendantHoldingTheTerminalDoesNotHoldTheScan) {
  nmap("sleep 30 &\necho $! > " + dir_.File("pid") + "\n" + kHead + printHost("10.0.0.2") + "echo '</nmaprun>'\n");
  auto start = Clock::now();
  auto r = ScanSubnet(Background(), "10.0.0.0/24", "", nullptr, nullptr);
  auto took = Clock::now() - start;
  if (auto pid = fs::ReadFile(dir_.File("pid"))) ::kill(static_cast<pid_t>(text::ParseInt(text::TrimSpace(*pid)).value_or(0)), SIGKILL);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ScanSubnetTest, EndsOfARun) {
  struct Case {
    std::string name, script;
    std::string want_error;
  } cases[] = {
      {"exit status", std::string(kHead) + printHost("10.0.0.2") + "exit 3\n", "failed to run nmap: exit status 3"},
      {"killed by a signal while the context lives", std::string(kHead) + "kill -9 $$\n", "context canceled"},
      {"truncated report, clean exit", std::string(kHead) + "printf '<host><status state=\"up\"/><addr'\n", ""},
  };
  for (const auto& c : cases) {
    nmap(c.script);
    std::vector<Device> seen;
    auto r = ScanSubnet(Background(), "10.0.0.0/24", "", nullptr, [&](const Device& d) { seen.push_back(d); });
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want_error) << c.name;
    }
  }
  // Hosts reported before a failure stay reported through the callback.
  nmap(std::string(kHead) + printHost("10.0.0.2") + "exit 1\n");
  std::vector<Device> seen;
  auto r = ScanSubnet(Background(), "x", "", nullptr, [&](const Device& d) { seen.push_back(d); });
  EXPECT_FALSE(r);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(ScanSubnetTest, CancelAndDeadlineKillNmap) {
  nmap("sleep 60 &\necho $! > " + dir_.File("pid") + "\n" + kHead + printHost("10.0.0.2") + "wait\n");
  {
    auto [ctx, cancel] = WithCancel(Background());
    auto r = ScanSubnet(ctx, "10.0.0.0/24", "", nullptr, [&](const Device&) { cancel(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrCanceled()) << r.error().text();
    auto pid = text::ParseInt(text::TrimSpace(fs::ReadFile(dir_.File("pid")).value()));
    EXPECT_TRUE(testutil::WaitProcessGone(static_cast<pid_t>(*pid)));  // the whole session went with nmap
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(400));
    std::vector<Device> seen;
    auto r = ScanSubnet(ctx, "10.0.0.0/24", "", nullptr, [&](const Device& d) { seen.push_back(d); });
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrDeadlineExceeded()) << r.error().text();
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    EXPECT_EQ(seen.size(), 1u);
  }
}

TEST(ScanSubnetStart, FailedStart) {
  TempDir empty;
  std::optional<Result<std::vector<Device>>> r;
  {
    scantest::ToolsOnlyFrom none(empty.path());
    r.emplace(ScanSubnet(Background(), "10.0.0.0/24", "", nullptr, nullptr));
  }
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(),
            "failed to start nmap pty: exec: \"" + empty.path() + "/nmap\": " + ErrnoText(ENOENT));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto r2 = ScanSubnet(ctx, "10.0.0.0/24", "", nullptr, nullptr);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(text::HasPrefix(r2.error().text(), "failed to start nmap pty: ")) << r2.error().text();
}

}  // namespace
}  // namespace kavro::scanner

namespace kavro::scanner {
namespace {

// The asynchronous form: callbacks and the end on the loop, which stays free meanwhile.
TEST_F(ScanSubnetTest, AsyncReportsOnTheLoopWithoutHoldingIt) {
  std::string go = dir_.File("go");
  nmap(std::string(kHead) + "echo '<taskprogress task=\"Ping Scan\" percent=\"10\"/>'\n" + printHost("10.0.0.2") +
       "while [ ! -e " + go + " ]; do sleep 0.02; done\n" + printHost("10.0.0.3", "aa:bb:cc:dd:ee:03") +
       "echo '</nmaprun>'\n");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool off_loop = false;
  std::optional<Result<std::vector<Device>>> result;
  ScanSubnetAsync(
      Background(), "10.0.0.0/24", "",
      [&](const ProgressUpdate& u) {
        std::lock_guard l(mu);
        off_loop |= !loop::OnLoop();
        events.push_back(u.Message);
      },
      [&](const Device& d) {
        std::lock_guard l(mu);
        off_loop |= !loop::OnLoop();
        events.push_back(d.IP);
        cv.notify_all();
      },
      [&](Result<std::vector<Device>> r) {
        std::lock_guard l(mu);
        off_loop |= !loop::OnLoop();
        result = std::move(r);
        cv.notify_all();
      });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return events.size() == 2; }));
  }
  // nmap now waits: the loop serves other work in the meantime.
  testutil::DrainLoop();
  std::ofstream(go) << "1";
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return result.has_value(); }));
  EXPECT_FALSE(off_loop);
  EXPECT_EQ(events, (std::vector<std::string>{"Ping Scan: About 10.00% done", "10.0.0.2", "10.0.0.3"}));
  ASSERT_TRUE(*result) << result->error().text();
  ASSERT_EQ((*result)->size(), 2u);
  EXPECT_EQ((**result)[1].MAC, "AA:BB:CC:DD:EE:03");
}

TEST(ScanSubnetAsyncStart, FailedStartEndsOnTheLoop) {
  TempDir empty;
  auto none = std::make_optional<scantest::ToolsOnlyFrom>(empty.path());
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<Error, bool>> got;
  ScanSubnetAsync(Background(), "10.0.0.0/24", "", nullptr, nullptr, [&](Result<std::vector<Device>> r) {
    std::lock_guard l(mu);
    got.emplace(r.error(), loop::OnLoop());
    cv.notify_all();
  });
  none.reset();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_TRUE(got->second);
  EXPECT_EQ(got->first.text(),
            "failed to start nmap pty: exec: \"" + empty.path() + "/nmap\": " + ErrnoText(ENOENT));
}

}  // namespace
}  // namespace kavro::scanner
