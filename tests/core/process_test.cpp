#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/loop.h"
#include "core/text.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/process_gone.h"
#include "tests/testutil/run_tool.h"

using namespace kavro;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitStatus) {
  auto out = testutil::Output(Background(), {"sh", "-c", "echo hello; echo err >&2"});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, "hello\n");
  auto combined = testutil::CombinedOutput(Background(), {"sh", "-c", "echo a; echo b >&2"});
  ASSERT_TRUE(combined.ok());
  EXPECT_EQ(*combined, "a\nb\n");
  auto failed = testutil::Output(Background(), {"sh", "-c", "exit 3"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exit status 3");
}

TEST(Process, MissingProgramIsAnErrorNotACrash) {
  auto r = testutil::Output(Background(), {"kavro-no-such-tool"});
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
  auto r = testutil::Output(ctx, {"sh", "-c", "sleep 30 & echo $! > " + pidfile + "; wait"});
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
  EXPECT_FALSE(testutil::RunWait(Background(), cmd, &r));
  EXPECT_EQ(r.output, "fed through stdin");

  process::Command flood;
  flood.argv = {"sh", "-c", "yes kavro"};
  Error e = testutil::RunWait(Background(), flood, &r, 4096);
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
  auto out = testutil::Output(Background(), {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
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
  testutil::Eventually(
      [&] {
        auto r = fs::ReadFile(log);
        if (r.ok()) content = *r;
        return std::count(content.begin(), content.end(), '\n') >= 3;
      },
      2s, 20ms);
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

// ---- asynchronous runs ------------------------------------------------------------------------

namespace {

struct AsyncOutcome {
  Error err;
  process::RunResult result;
  bool on_loop = false;
};

// RunAsync, waited for by the test.
AsyncOutcome runAsync(const Ctx& ctx, const process::Command& cmd, size_t max_output = process::kMaxOutput) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<AsyncOutcome> got;
  process::RunAsync(ctx, cmd, max_output, [&](Error err, process::RunResult r) {
    std::lock_guard l(mu);
    got = AsyncOutcome{std::move(err), std::move(r), loop::OnLoop()};
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return got.has_value(); });
  return *got;
}

process::Command shell(const std::string& script, enum process::Output out = process::Output::Pipe) {
  process::Command cmd;
  cmd.argv = {"sh", "-c", script};
  cmd.output = out;
  return cmd;
}

process::Command program(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  return cmd;
}

std::string readOr(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r.ok() ? *r : "";
}

int threadCount() {
  auto status = fs::ReadFile("/proc/self/status");
  if (!status) return -1;
  for (const auto& line : text::Split(*status, '\n'))
    if (text::HasPrefix(line, "Threads:")) return static_cast<int>(text::ParseInt(text::TrimSpace(line.substr(8))).value_or(-1));
  return -1;
}

// Makes the pidfd unavailable for the guard's life, as on kernels without pidfd_open.
class NoPidfd {
 public:
  NoPidfd() : saved_(process::PidfdOpen()) {
    process::PidfdOpen() = [](pid_t) {
      errno = ENOSYS;
      return -1;
    };
  }
  ~NoPidfd() { process::PidfdOpen() = saved_; }

 private:
  process::PidfdOpenFn saved_;
};

}  // namespace

TEST(ProcessAsync, SameOutcomesAsRunReportedOnTheLoop) {
  struct Case {
    const char* name;
    process::Command cmd;
    size_t max_output;
    std::string want_err;  // exact; empty for success
    std::string want_output;
  };
  const std::vector<Case> cases = {
      {"output and exit status", shell("echo out; echo err >&2; exit 3"), process::kMaxOutput, "exit status 3", "out\n"},
      {"combined", shell("echo a; echo b >&2", process::Output::Combined), process::kMaxOutput, "", "a\nb\n"},
      {"missing program", program({"kavro-no-such-tool"}), process::kMaxOutput,
       "exec: \"kavro-no-such-tool\": executable file not found in $PATH", ""},
      {"output bound", shell("yes kavro"), 4096, "output exceeds 4096 bytes", ""},
      {"no output at all", shell("exit 0", process::Output::Null), process::kMaxOutput, "", ""},
  };
  for (bool pidfd : {true, false}) {
    std::optional<NoPidfd> without;
    if (!pidfd) without.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pidfd ? "" : ", waited on the pool"));
      AsyncOutcome o = runAsync(Background(), c.cmd, c.max_output);
      EXPECT_TRUE(o.on_loop);
      EXPECT_EQ(o.err.text(), c.want_err);
      if (c.name == std::string("output bound")) {
        EXPECT_LE(o.result.output.size(), 4096u);
        EXPECT_EQ(o.result.status.signal, SIGKILL);
      } else {
        EXPECT_EQ(o.result.output, c.want_output);
      }
    }
  }
  AsyncOutcome o = runAsync(Background(), shell("exit 7"));
  EXPECT_EQ(o.result.status.code, 7);
}

TEST(ProcessAsync, ContextKillsTheGroupAndTheLoopStaysFree) {
  char dir[] = "/tmp/kavro-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string pidfile = std::string(dir) + "/grandchild";
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  std::atomic<bool> done{false};
  Error err;
  auto start = std::chrono::steady_clock::now();
  process::RunAsync(ctx, shell("sleep 30 & echo $! > " + pidfile + "; wait"), process::kMaxOutput,
                    [&](Error e, process::RunResult) {
                      err = std::move(e);
                      done = true;
                    });
  // The child runs while the loop keeps serving everything else.
  for (int i = 0; i < 5; ++i) testutil::DrainLoop();
  EXPECT_FALSE(done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_TRUE(testutil::Eventually([&] { return done.load(); }, 5s));
  EXPECT_TRUE(IsDeadlineExceeded(err)) << err.text();
  EXPECT_EQ(err.text(), "signal: killed");
  auto pid = fs::ReadFile(pidfile);
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(testutil::WaitProcessGone(static_cast<pid_t>(std::stol(*pid)))) << "grandchild survived";
  cancel();
}

TEST(ProcessAsync, DescendantHoldingThePipeDoesNotHoldTheRun) {
  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "waited on the pool");
    std::optional<NoPidfd> without;
    if (!pidfd) without.emplace();
    auto start = std::chrono::steady_clock::now();
    AsyncOutcome o = runAsync(Background(), shell("sleep 30 & echo $!"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(o.err) << o.err.text();
    auto pid = text::ParseInt(text::TrimSpace(o.result.output));
    ASSERT_TRUE(pid) << o.result.output;
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

TEST(ProcessAsync, FollowStreamsAsItArrivesAndStopsOnRequest) {
  // Each line arrives while the child is still running: the next one waits for the file.
  char dir[] = "/tmp/kavro-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string go = std::string(dir) + "/go";
  auto started = process::Start(Background(), shell("echo first; while [ ! -e " + go +
                                                    " ]; do sleep 0.02; done; echo second; yes flood"));
  ASSERT_TRUE(started.ok());
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  bool finished = false;
  process::ExitStatus status;
  process::Follow(
      std::move(*started),
      [&](std::string_view data) {
        std::lock_guard l(mu);
        seen.append(data);
        if (seen == "first\n") fs::WriteFile(go, "", 0644);
        // Enough once the flood has begun: the child is killed, the rest discarded.
        return seen.find("flood") == std::string::npos;
      },
      [&](Error, process::ExitStatus st) {
        std::lock_guard l(mu);
        finished = true;
        status = st;
        cv.notify_all();
      });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return finished; }));
  EXPECT_EQ(seen.rfind("first\nsecond\n", 0), 0u) << seen.substr(0, 40);
  EXPECT_LT(seen.size(), size_t{8} << 20);
  EXPECT_EQ(status.signal, SIGKILL);
}

TEST(ProcessAsync, LargeStandardInputIsWrittenWithoutAThreadOfItsOwn) {
  // More than a pipe holds, echoed back by cat: the input must be written while the output is
  // read, or both sides wait on each other.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  testutil::DrainLoop();  // the loop exists before counting
  // The child tells how many threads the agent has while the input is being written.
  process::Command cmd = shell("grep '^Threads:' /proc/$PPID/status; exec cat");
  cmd.stdin_data = big;

  int before = threadCount();
  ASSERT_GT(before, 0);
  const std::string counted = "Threads:\t" + std::to_string(before) + "\n";
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  AsyncOutcome o = runAsync(ctx, cmd);
  EXPECT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(o.result.output.substr(0, o.result.output.find('\n') + 1), counted) << "a thread was started for the input";
  EXPECT_TRUE(o.result.output.substr(counted.size()) == big)
      << o.result.output.size() << " bytes came back for " << big.size();
  cancel();

  // Without output to read, the whole input still reaches the child.
  char dir[] = "/tmp/kavro-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string count_file = std::string(dir) + "/count";
  process::Command quiet = shell("wc -c > " + count_file, process::Output::Null);
  quiet.stdin_data = big;
  o = runAsync(Background(), quiet);
  EXPECT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(text::TrimSpace(readOr(count_file)), std::to_string(big.size()));
  ::unlink(count_file.c_str());
  ::rmdir(dir);

  // A child that reads nothing: the input is given up, the run still ends.
  process::Command deaf = shell("exec 0<&-; echo done");
  deaf.stdin_data = big;
  o = runAsync(Background(), deaf);
  EXPECT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(o.result.output, "done\n");
}
