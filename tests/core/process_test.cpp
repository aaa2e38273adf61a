#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "tests/testutil/process_gone.h"

using namespace kavro;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitStatus) {
  auto out = process::Output(Background(), {"sh", "-c", "echo hello; echo err >&2"});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, "hello\n");
  auto combined = process::CombinedOutput(Background(), {"sh", "-c", "echo a; echo b >&2"});
  ASSERT_TRUE(combined.ok());
  EXPECT_EQ(*combined, "a\nb\n");
  auto failed = process::Output(Background(), {"sh", "-c", "exit 3"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exit status 3");
}

TEST(Process, MissingProgramIsAnErrorNotACrash) {
  auto r = process::Output(Background(), {"kavro-no-such-tool"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "exec: \"kavro-no-such-tool\": executable file not found in $PATH");
}

TEST(Process, ContextKillsTheWholeGroup) {
  char dir[] = "/tmp/kavro-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string pidfile = std::string(dir) + "/grandchild";
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  // The shell starts a grandchild that would outlive it if only the shell were killed.
  auto r = process::Output(ctx, {"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; wait"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().text();
  EXPECT_EQ(r.error().text(), "signal: killed");
  EXPECT_LT(elapsed, 10s);
  auto pid = fs::ReadFile(pidfile);
  ASSERT_TRUE(pid.ok());
  pid_t gc = static_cast<pid_t>(std::stol(*pid));
  EXPECT_TRUE(testutil::WaitProcessGone(gc)) << "grandchild survived";
  cancel();
}

TEST(Process, StdinAndOutputBound) {
  process::Command cmd;
  cmd.argv = {"cat"};
  cmd.stdin_data = "fed through stdin";
  process::RunResult r;
  EXPECT_FALSE(process::Run(Background(), cmd, &r));
  EXPECT_EQ(r.output, "fed through stdin");

  process::Command flood;
  flood.argv = {"sh", "-c", "yes kavro"};
  Error e = process::Run(Background(), flood, &r, 4096);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "output exceeds 4096 bytes");
  EXPECT_LE(r.output.size(), 4096u);
}

TEST(Process, ChildrenInheritOnlyStandardStreams) {
  // A descriptor opened without close-on-exec by someone else must still not leak.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaky = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaky, 57);
  auto out = process::Output(Background(), {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  ::close(leaky);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->find(std::to_string(leaky) + " "), std::string::npos) << *out;
}

TEST(Process, PseudoTerminalSession) {
  process::Command cmd;
  cmd.argv = {"sh", "-c", "test -t 1 && echo tty; ps -o sid= -p $$; echo $$"};
  cmd.output = process::Output::Pty;
  auto started = process::Start(Background(), cmd);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::string all;
  char buf[512];
  for (;;) {
    ssize_t n = ::read((*started)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the terminal's last user is gone
    all.append(buf, static_cast<size_t>(n));
  }
  EXPECT_FALSE((*started)->Wait());
  // The terminal turns "\n" into "\r\n".
  std::vector<std::string> lines;
  std::string cur;
  for (char c : all) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::string(kavro::text::TrimSpace(cur)));
      cur.clear();
    } else {
      cur += c;
    }
  }
  ASSERT_EQ(lines.size(), 3u) << all;
  EXPECT_EQ(lines[0], "tty");
  // The child leads a session of its own.
  std::string pid = std::to_string((*started)->pid());
  EXPECT_EQ(lines[1], pid);
  EXPECT_EQ(lines[2], pid);
}

TEST(Process, DetachedOutlivesItsStarter) {
  char dir[] = "/tmp/kavro-det-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/log";
  ASSERT_FALSE(process::StartDetached({"sh", "-c", "echo detached; ps -o sid= -p $$ | tr -d ' '; echo $$"}, log));
  std::string content;
  for (int i = 0; i < 100; ++i) {
    auto r = fs::ReadFile(log);
    if (r.ok() && std::count(r->begin(), r->end(), '\n') >= 3) {
      content = *r;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto lines = std::vector<std::string>{};
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i)
    if (content[i] == '\n') lines.push_back(content.substr(start, i - start)), start = i + 1;
  ASSERT_EQ(lines.size(), 3u) << content;
  EXPECT_EQ(lines[0], "detached");
  // A session apart from ours, so the agent's terminal and signals do not reach it.
  EXPECT_NE(lines[1], std::to_string(::getsid(0)));
  EXPECT_NE(lines[2], std::to_string(::getpid()));
  EXPECT_TRUE(process::StartDetached({"kavro-no-such-tool"}));
}
