// The executable as its users see it: command lines, output, exit statuses and signals.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/run_tool.h"
#include "tests/testutil/test_binary.h"

using namespace kavro;
using namespace std::chrono_literals;

namespace {

std::string agentPath() { return testutil::TestBinary("kavro-agent"); }

struct Ran {
  std::string out;
  int code;
  int signal = 0;
};

std::ostream& operator<<(std::ostream& os, const Ran& r) {
  return os << "status " << r.code << " signal " << r.signal << ", output:\n" << r.out;
}

Ran run(std::vector<std::string> args, bool combined = false, std::vector<std::string> env = {}) {
  process::Command cmd;
  cmd.argv = {agentPath()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.output = combined ? process::Output::Combined : process::Output::Pipe;
  cmd.env = std::move(env);
  cmd.dir = "/tmp";
  process::RunResult r;
  (void)testutil::RunWait(Background(), cmd, &r);
  return {r.output, r.status.code, r.status.signal};
}

std::string tempDir() {
  char t[] = "/tmp/kavro-agent-test-XXXXXX";
  return ::mkdtemp(t);
}

// Runs the agent until the given signals have been sent, returning its output and status.
Ran runAgent(const std::vector<int>& signals, const std::string& state_file, std::vector<std::string> extra_args = {}) {
  process::Command cmd;
  cmd.argv = {agentPath(), "--socket-url", "", "--api-addr", "127.0.0.1:0"};
  cmd.argv.insert(cmd.argv.end(), extra_args.begin(), extra_args.end());
  cmd.output = process::Output::Combined;
  cmd.env = {"KAVRO_AGENT_STATE_FILE=" + state_file};
  cmd.dir = "/tmp";
  auto p = process::Start(Background(), cmd);
  EXPECT_TRUE(p.ok());
  std::string out;
  int fd = (*p)->stdout_fd();
  // Reads until needle has been seen `times` times, the output ends, or 10 s have passed.
  auto readUntil = [&](const std::string& needle, size_t times = 1) {
    auto seen = [&] {
      size_t n = 0;
      for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
      return n >= times;
    };
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!seen() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  };
  readUntil("Agent is running.");
  size_t hups = 0;
  for (int sig : signals) {
    ::kill((*p)->pid(), sig);
    // A hang-up has been taken in (its log line is out) before the next signal goes.
    if (sig == SIGHUP) readUntil("SIGHUP received", ++hups);
  }
  readUntil("\xff");  // to the end
  (*p)->Wait();
  return {out, (*p)->status().code, (*p)->status().signal};
}

}  // namespace

TEST(Executable, VersionForms) {
  Ran v = run({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex("kavro-agent v[^\\s]+\n"))) << v.out;
  Ran flag = run({"--version"});
  EXPECT_EQ(flag.code, 0);
  EXPECT_EQ(flag.out, "kavro-agent version " + v.out.substr(std::string("kavro-agent v").size()));
}

TEST(Executable, ArgumentCountAndParserErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"mac"}, "accepts 1 arg(s), received 0"},
      {{"mac", "10.0.0.1", "10.0.0.2"}, "accepts 1 arg(s), received 2"},
      {{"no-such-command"}, "unknown command \"no-such-command\" for \"kavro-agent\""},
      {{"--no-such-flag"}, "--no-such-flag"},
      {{"--failover-check-interval", "abc"}, "abc"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args, true);
    EXPECT_EQ(r.code, 1) << r.out;
    // The parser's message, then the error once more on its own line.
    size_t first = r.out.find(c.message);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.rfind(c.message), first) << r.out;
  }
}

TEST(Executable, MacJsonWithoutNeighbour) {
  // 127.0.0.0/8 addresses never have neighbour entries; nothing is sent anywhere with --no-ping.
  Ran r = run({"mac", "--json", "--no-ping", "127.0.0.9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"ip\":\"127.0.0.9\",\"mac\":null}\n");
}

TEST(Executable, CompletionScripts) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    Ran r = run({"completion", shell});
    EXPECT_EQ(r.code, 0) << shell;
    EXPECT_NE(r.out.find("kavro-agent"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("mac"), std::string::npos) << shell;
  }
  EXPECT_EQ(run({"completion", "tcsh"}, true).code, 1);
}

TEST(Executable, RunsUntilTermAndIgnoresHup) {
  std::string dir = tempDir();
  Ran r = runAgent({SIGHUP, SIGHUP, SIGTERM}, dir + "/state/state.json");
  EXPECT_EQ(r.code, 0) << r;
  const char* ts = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )";
  std::vector<std::string> want = {
      R"(level=INFO msg="Starting Kavro Agent...")",
      R"(level=WARN msg="No Socket URL configured, skipping Socket client initialization")",
      R"(level=INFO msg="Agent is running. Press Ctrl\+C to exit.")",
      R"(level=INFO msg="SIGHUP received, reloading configuration")",
      R"(level=INFO msg="Shutdown signal received. Shutting down gracefully...")",
      R"(level=INFO msg="Agent stopped.")",
  };
  size_t pos = 0;
  for (const auto& w : want) {
    std::smatch m;
    std::string rest = r.out.substr(pos);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(std::string("(^|\n)") + ts + w + "\n"))) << w << "\n" << r.out;
    pos += static_cast<size_t>(m.position(0) + m.length(0)) - 1;
  }
  EXPECT_TRUE(fs::Exists(dir + "/state/state.json"));
}

// Hang-up signals keep arriving while the agent shuts down (a supervisor reloading, a flapping
// link): the agent still ends as stopped, with status 0, not killed by one of them.
TEST(Executable, HangUpStormDuringShutdownEndsWithStatusZero) {
  std::string dir = tempDir();
  process::Command cmd;
  cmd.argv = {agentPath(), "--socket-url", "", "--api-addr", "127.0.0.1:0"};
  cmd.output = process::Output::Combined;
  cmd.env = {"KAVRO_AGENT_STATE_FILE=" + dir + "/state.json"};
  cmd.dir = "/tmp";
  for (int round = 0; round < 5; ++round) {
    auto p = process::Start(Background(), cmd);
    ASSERT_TRUE(p.ok());
    std::string out;
    char buf[4096];
    while (out.find("Agent is running.") == std::string::npos) {
      ssize_t n = ::read((*p)->stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << out;
      out.append(buf, static_cast<size_t>(n));
    }
    pid_t pid = (*p)->pid();
    ::kill(pid, SIGTERM);
    // Hang-ups until the process is gone (a zombie counts: it can no longer be killed by one).
    testutil::Eventually(
        [&] {
          if (::kill(pid, SIGHUP) != 0) return true;
          auto st = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
          return st.ok() && st->find(") Z") != std::string::npos;
        },
        10s, std::chrono::microseconds(100));
    (*p)->Wait();
    EXPECT_EQ((*p)->status().signal, 0) << "round " << round;
    EXPECT_EQ((*p)->status().code, 0) << "round " << round;
  }
}

TEST(Executable, InterruptStopsItToo) {
  Ran r = runAgent({SIGINT}, tempDir() + "/state.json");
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_NE(r.out.find("msg=\"Agent stopped.\""), std::string::npos) << r.out;
}

TEST(Executable, BrokenStateFileEndsTheAgentWithStatusZero) {
  std::string dir = tempDir();
  ASSERT_FALSE(fs::WriteFile(dir + "/state.json", "not json", 0600));
  Ran r = run({"--socket-url", ""}, true, {"KAVRO_AGENT_STATE_FILE=" + dir + "/state.json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("level=ERROR msg=\"Failed to resolve agent registration token\" error=\"parse agent state: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Agent is running"), std::string::npos);
  EXPECT_EQ(*fs::ReadFile(dir + "/state.json"), "not json");
}

TEST(Executable, ConfigFileAndDebugFlag) {
  std::string dir = tempDir();
  ASSERT_FALSE(fs::WriteFile(dir + "/agent.yaml", "socket:\n  url: ''\n", 0644));
  Ran r = runAgent({SIGTERM}, dir + "/state.json", {"--config", dir + "/agent.yaml", "-v"});
  EXPECT_EQ(r.code, 0) << r;
  // The first line names the file, in the form of every other line.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^time=\S+ level=INFO msg="Using config file" file=)" + dir +
                                                  "/agent.yaml\n")))
      << r.out;
}
