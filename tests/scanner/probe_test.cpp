// Ping and port check: argument forms, how the outcome is read from the tools, real ping on
// loopback, and the port check against a stand-in nmap.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/fs.h"
#include "core/loop.h"
#include "scanner/scanner.h"
#include "systools/systools.h"
#include "tests/scanner/scan_testutil.h"
#include "tests/testutil/tool_runner.h"

namespace kavro::scanner {
namespace {

using scantest::StandIns;
using scantest::TempDir;

TEST(PingArgs, Forms) {
  struct Case {
    std::string ip;
    int count, timeout;
    std::string iface;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1", 1, 2, "", {"ping", "-c", "1", "-W", "2", "--", "10.0.0.1"}},
      {"10.0.0.1", 3, 1, "auto", {"ping", "-c", "3", "-W", "1", "--", "10.0.0.1"}},
      {"10.0.0.1", 1, 1, "  ", {"ping", "-c", "1", "-W", "1", "--", "10.0.0.1"}},
      {"10.0.0.1", 1, 1, " br-lan ", {"ping", "-c", "1", "-W", "1", "-I", "br-lan", "--", "10.0.0.1"}},
      {"-f", 1, 1, "", {"ping", "-c", "1", "-W", "1", "--", "-f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PingArgs(c.ip, c.count, c.timeout, c.iface), c.want) << c.ip << c.iface;
}

// The outcome rules over a stand-in runner: what ping printed and how it ended.
TEST(Ping, OutcomeFromOutputAndExit) {
  struct Case {
    std::string name, output;
    Error err;
    bool want_error, success;
    std::optional<double> avg;
  } cases[] = {
      {"iputils summary", "64 bytes from 10.0.0.1\n\nrtt min/avg/max/mdev = 0.050/0.075/0.100/0.010 ms\n", {}, false, true, 0.075},
      {"busybox summary", "round-trip min/avg/max = 1.100/2.250/3.400 ms\n", {}, false, true, 2.25},
      {"no summary", "PING 10.0.0.1\n", {}, false, true, std::nullopt},
      {"summary without '='", "rtt min/avg/max 1/2/3\n", {}, false, true, std::nullopt},
      {"summary with one value", "rtt min/avg/max = 1.5 ms\n", {}, false, true, std::nullopt},
      {"unparsable average", "rtt min/avg/max = 1/abc/3 ms\n", {}, false, true, std::nullopt},
      {"no reply", "1 packets transmitted, 0 received\n", Error::New("exit status 1"), false, false, std::nullopt},
      {"killed", "", Error::WithCause("signal: killed", ErrDeadlineExceeded()), false, false, std::nullopt},
      {"not runnable", "", Error::New("exec: \"ping\": executable file not found in $PATH"), true, false, std::nullopt},
  };
  auto saved = systools::Runner();
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    bool combined = false;
    systools::Runner() = testutil::AnswerAtOnce([&](const Ctx&, const std::vector<std::string>& a, bool comb,
                                                    std::string* out) {
      argv = a;
      combined = comb;
      *out = c.output;
      return c.err;
    });
    std::optional<Result<PingResult>> got;
    PingAsync(Background(), "10.0.0.1", 1, 2, "eth1", [&](Result<PingResult> r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value()) << c.name << ": the stand-in answers inside the call";
    auto& r = *got;
    EXPECT_EQ(argv, (std::vector<std::string>{"ping", "-c", "1", "-W", "2", "-I", "eth1", "--", "10.0.0.1"}));
    EXPECT_TRUE(combined) << "output and error are read together";
    if (c.want_error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "failed to run ping: exec: \"ping\": executable file not found in $PATH");
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Success, c.success) << c.name;
    EXPECT_EQ(r->AvgMS, c.avg) << c.name;
  }
  systools::Runner() = saved;
}

TEST(PortCheck, StandInNmap) {
  TempDir dir;
  StandIns tools(dir.path());
  dir.Script("nmap", "printf '%s\\n' \"$@\" > " + dir.File("args") +
                         "\necho 'Warning: goes to standard error' >&2\n"
                         "cat <<'EOF'\n<?xml version=\"1.0\"?>\n<nmaprun><host><status state=\"up\"/><ports>"
                         "<port portid=\"22\"><state state=\"open\"/></port></ports></host></nmaprun>\nEOF\n");
  auto r = scantest::WaitPortCheck(Background(), "-sU");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::Encode(r->ToJSON()), R"({"open":[22],"filtered":null,"closed":null})");
  EXPECT_EQ(fs::ReadFile(dir.File("args")).value(), "-Pn\n--top-ports\n100\n-oX\n-\n--\n-sU\n");

  dir.Script("nmap", "echo '<nmaprun>'; exit 1\n");
  auto failed = scantest::WaitPortCheck(Background(), "10.0.0.1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to run port check: exit status 1");

  dir.Script("nmap", "echo '<nmaprun><host>'\n");
  auto truncated = scantest::WaitPortCheck(Background(), "10.0.0.1");
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(text::HasPrefix(truncated.error().text(), "failed to unmarshal nmap xml: ")) << truncated.error().text();

  dir.Script("nmap", "sleep 30\n");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto killed = scantest::WaitPortCheck(ctx, "10.0.0.1");
  cancel();
  ASSERT_FALSE(killed);
  EXPECT_TRUE(IsDeadlineExceeded(killed.error())) << killed.error().text();
  EXPECT_TRUE(text::HasPrefix(killed.error().text(), "failed to run port check: ")) << killed.error().text();
}

}  // namespace
}  // namespace kavro::scanner

namespace kavro::scanner {
namespace {

// PingAsync, waited for by the test; also tells whether done ran on the loop.
std::pair<Result<PingResult>, bool> pingAsync(const Ctx& ctx, const std::string& ip, int count, int timeout,
                                              const std::string& iface) {
  return scantest::WaitPing(ctx, ip, count, timeout, iface);
}

// The same outcome rules over a stand-in ping on the search path.
TEST(PingAsync, OutcomeFromOutputAndExit) {
  TempDir dir;
  StandIns tools(dir.path());
  struct Case {
    std::string name, script;
    bool success;
    std::optional<double> avg;
  } cases[] = {
      {"busybox summary", "echo 'round-trip min/avg/max = 1.100/2.250/3.400 ms'", true, 2.25},
      {"summary on standard error", "echo 'rtt min/avg/max/mdev = 0.050/0.075/0.100/0.010 ms' >&2", true, 0.075},
      {"no summary", "echo 'PING 10.0.0.1'", true, std::nullopt},
      {"no reply", "echo '1 packets transmitted, 0 received'; exit 1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Script("ping", "printf '%s\\n' \"$@\" > " + dir.File("args") + "\n" + c.script + "\n");
    auto [r, on_loop] = pingAsync(Background(), "-10.0.0.1", 2, 3, " eth1 ");
    EXPECT_TRUE(on_loop);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->AvgMS, c.avg);
    EXPECT_EQ(fs::ReadFile(dir.File("args")).value(), "-c\n2\n-W\n3\n-I\neth1\n--\n-10.0.0.1\n");
  }

  // Killed by its context: no reply, not an error.
  dir.Script("ping", "sleep 30\n");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  auto start = Clock::now();
  auto [killed, on_loop] = pingAsync(ctx, "10.0.0.1", 1, 1, "");
  cancel();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_FALSE(killed->Success);

  // Not runnable at all: the only error.
  std::string nowhere = dir.File("nothing-here");
  std::optional<std::pair<Result<PingResult>, bool>> missing;
  {
    scantest::ToolsOnlyFrom none(nowhere);
    missing.emplace(pingAsync(Background(), "10.0.0.1", 1, 1, ""));
  }
  ASSERT_FALSE(missing->first);
  EXPECT_EQ(missing->first.error().text(),
            "failed to run ping: exec: \"" + nowhere + "/ping\": " + ErrnoText(ENOENT));
}

TEST(PingAsync, RealLoopback) {
  auto [r, on_loop] = pingAsync(Background(), "127.0.0.1", 1, 1, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(on_loop);
  EXPECT_TRUE(r->Success);
  ASSERT_TRUE(r->AvgMS.has_value());
  EXPECT_GE(*r->AvgMS, 0.0);
  EXPECT_EQ(json::Encode(PingResult{false, std::nullopt}.ToJSON()), R"({"success":false})");
}

}  // namespace
}  // namespace kavro::scanner
