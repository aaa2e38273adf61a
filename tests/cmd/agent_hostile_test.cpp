// The running agent against clients that do not play fair, on loopback: a descriptor limit
// filled with connections that never finish their request, and shutdown with an event stream
// open.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "tests/api/test_client.h"
#include "tests/testutil/loopback.h"
#include "tests/testutil/test_binary.h"

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// The agent on 127.0.0.1 with a port of its own choosing, without a panel link.
class Agent {
 public:
  // prefix runs in front of the agent (a descriptor limit through prlimit).
  explicit Agent(std::vector<std::string> prefix = {}) {
    char t[] = "/tmp/kavro-agent-hostile-XXXXXX";
    dir_ = ::mkdtemp(t);
    process::Command cmd;
    cmd.argv = std::move(prefix);
    cmd.argv.push_back(testutil::TestBinary("kavro-agent"));
    cmd.argv.insert(cmd.argv.end(), {"--socket-url", "", "--api-addr", "127.0.0.1:0"});
    cmd.output = process::Output::Combined;
    cmd.env = {"KAVRO_AGENT_STATE_FILE=" + dir_ + "/state.json"};
    cmd.dir = "/tmp";
    auto p = process::Start(Background(), cmd);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return;
    p_ = std::move(*p);
    std::smatch m;
    if (!ReadUntil(std::regex(R"(msg="API server listening" port=(\d+))"), &m)) return;
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
    ReadUntil(std::regex("Agent is running"));
    if (auto text = fs::ReadFile(dir_ + "/state.json")) {
      auto state = json::Parse(*text, 1 << 16);
      if (state && state->contains("token") && (*state)["token"].is_string()) token_ = (*state)["token"].get<std::string>();
    }
  }
  ~Agent() {
    if (p_ && !stopped_) {
      ::kill(p_->pid(), SIGKILL);
      p_->Wait();
    }
  }

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return p_->pid(); }
  const std::string& out() const { return out_; }

  // Reads the agent's output until re matches it (10 s at most).
  bool ReadUntil(const std::regex& re, std::smatch* m = nullptr, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::smatch local;
    while (!std::regex_search(out_, m ? *m : local, re)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) return false;
    }
    return true;
  }
  // Everything the agent writes within d.
  void ReadFor(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) return;
    }
  }
  // SIGTERM, then the exit status (-1 when it did not end within 15 s).
  int Stop() {
    stopped_ = true;
    ::kill(p_->pid(), SIGTERM);
    ReadFor(15s);
    p_->Wait();
    return p_->status().signal ? -1 : p_->status().code;
  }

 private:
  bool readSome(std::chrono::milliseconds wait) {
    pollfd pfd{p_->stdout_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(p_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string dir_;
  std::unique_ptr<process::Process> p_;
  uint16_t port_ = 0;
  std::string token_;
  std::string out_;
  bool stopped_ = false;
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HostileClients, AtTheDescriptorLimitStalledRequestsGiveWayToTokenHolders) {
  // 256 descriptors, and twice as many connections that send half a request head and stop
  // (they never time out within the test). Every request that arrives whole is still answered,
  // and the accept failures do not flood the log.
  Agent agent({"prlimit", "--nofile=256:256", "--"});
  ASSERT_NE(agent.port(), 0) << agent.out();
  ASSERT_FALSE(agent.token().empty());
  std::vector<int> stalled;
  for (int i = 0; i < 520; ++i) {
    int fd = testutil::ConnectLoopback(agent.port());
    ASSERT_GE(fd, 0) << i;
    (void)!::send(fd, "POST /scan HTTP/1.1\r\nHost: x\r\n", 31, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  int answered = 0, health = 0;
  for (int i = 0; i < 10; ++i) {
    apitest::Conn c(agent.port());
    c.SetReadTimeout(2s);
    if (c.Do("GET", "/", {{"Authorization", "Bearer " + agent.token()}}).status == 200) ++answered;
    apitest::Conn h(agent.port());
    h.SetReadTimeout(2s);
    if (h.Do("GET", "/health").status == 200) ++health;
    // More stalled clients keep coming between the requests.
    for (int j = 0; j < 20; ++j) {
      int fd = testutil::ConnectLoopback(agent.port());
      if (fd >= 0) {
        (void)!::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
        stalled.push_back(fd);
      }
    }
  }
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(health, 10);
  agent.ReadFor(200ms);
  EXPECT_LE(count(agent.out(), "Accept failed"), 6u) << agent.out().substr(0, 4000);
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(agent.Stop(), 0) << agent.out();
}

}  // namespace
