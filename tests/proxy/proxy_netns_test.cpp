// The proxy's device binding, in network namespaces the test builds: a router namespace with two
// links to two devices that share one address. The routing table would reach the first; a
// session bound to the second link's device reaches the second, and a session bound to a
// device the router does not have answers 502.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/test_binary.h"
#include "tests/testutil/run_tool.h"

namespace kavro::proxy {
namespace {

using namespace std::chrono_literals;

Error sh(const std::vector<std::string>& argv) {
  auto out = testutil::CombinedOutput(Background(), argv);
  if (!out) return Error::Wrap(text::Join(argv, " "), out.error());
  return Error();
}

class Namespaces {
 public:
  Namespaces() {
    std::string id = std::to_string(::getpid() % 100000);
    router = "kvpr" + id;
    dev1 = "kvp1" + id;
    dev2 = "kvp2" + id;
    for (const auto& ns : {router, dev1, dev2}) {
      if (Error e = sh({"ip", "netns", "add", ns})) {
        err = e;
        return;
      }
      created.push_back(ns);
      sh({"ip", "-n", ns, "link", "set", "lo", "up"});
    }
    // Two links from the router, one address on both device ends.
    for (auto [ns, link] : {std::pair{dev1, std::string("wan1")}, std::pair{dev2, std::string("wan2")}}) {
      std::vector<std::vector<std::string>> steps = {
          {"ip", "-n", router, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns},
          {"ip", "-n", router, "addr", "add", "10.77.0.1/24", "dev", link},
          {"ip", "-n", router, "link", "set", link, "up"},
          {"ip", "-n", ns, "addr", "add", "10.77.0.2/24", "dev", "eth0"},
          {"ip", "-n", ns, "link", "set", "eth0", "up"},
      };
      for (const auto& s : steps) {
        if (Error e = sh(s)) {
          err = e;
          return;
        }
      }
    }
  }
  ~Namespaces() {
    for (const auto& ns : created) sh({"ip", "netns", "del", ns});
  }
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string router, dev1, dev2;
  std::vector<std::string> created;
  Error err;
};

// A device: a web server in its namespace serving one page that names it.
std::unique_ptr<process::Process> serveDevice(const Namespaces& n, const std::string& ns, const std::string& dir,
                                              const std::string& name) {
  std::string root = dir + "/" + name;
  fs::MkdirAll(root, 0755);
  fs::WriteFile(root + "/index.html", "device " + name + "\n", 0644);
  process::Command cmd;
  cmd.argv = n.In(ns, {"python3", "-m", "http.server", "8080", "--bind", "10.77.0.2", "--directory", root});
  cmd.output = process::Output::Null;
  auto p = process::Start(Background(), cmd);
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(ProxyNetns, SessionsReachTheDeviceBehindTheirBoundDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces n;
  if (n.err) GTEST_SKIP() << "network namespaces not permitted: " << n.err.text();
  char d[] = "/tmp/kavro-proxy-netns-XXXXXX";
  std::string dir = ::mkdtemp(d);
  auto first = serveDevice(n, n.dev1, dir, "one");
  auto second = serveDevice(n, n.dev2, dir, "two");
  ASSERT_TRUE(first && second);

  // The agent in the router namespace, its API on that namespace's loopback.
  process::Command agent;
  agent.argv = n.In(n.router, {testutil::TestBinary("kavro-agent"), "--socket-url", "", "--api-addr", "127.0.0.1:18743"});
  agent.env = {"KAVRO_AGENT_STATE_FILE=" + dir + "/state.json"};
  agent.output = process::Output::Null;
  auto a = process::Start(Background(), agent);
  ASSERT_TRUE(a.ok());
  // The state file is written whole (renamed into place) once the token is made.
  std::string token;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto state = fs::ReadFile(dir + "/state.json");
        auto j = state.ok() ? json::Parse(*state) : Result<json::Json>(Error::New("no state yet"));
        if (!j.ok() || !j->contains("token")) return false;
        token = (*j)["token"].get<std::string>();
        return !token.empty();
      },
      30s));

  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "-m", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = testutil::Output(Background(), n.In(n.router, argv));
    return out.ok() ? *out : std::string("curl failed: ") + out.error().text();
  };
  auto start = [&](const std::string& dev) {
    std::string reply = curl({"-H", "Authorization: Bearer " + token, "-d",
                              "{\"upstream\":\"10.77.0.2:8080\",\"source_dev\":\"" + dev + "\",\"replace_existing\":true}",
                              "http://127.0.0.1:18743/kproxy/start"});
    auto j = json::Parse(reply);
    if (!j.ok() || !(*j)["data"].contains("session")) return std::string();
    auto port = (*j)["data"]["session"].value("public_port", 0);
    return "http://127.0.0.1:" + std::to_string(port) + "/";
  };
  // The API and both devices up (they take a moment to listen); without a binding the routing
  // table picks the first link.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return testutil::Output(Background(), n.In(n.router, {"curl", "-sf", "-m", "1", "http://127.0.0.1:18743/health"})).ok(); },
      30s));
  for (const auto& ns : {n.dev1, n.dev2}) {
    ASSERT_TRUE(testutil::Eventually(
        [&] { return testutil::Output(Background(), n.In(ns, {"curl", "-s", "-m", "1", "http://10.77.0.2:8080/"})).ok(); },
        10s))
        << ns;
  }
  EXPECT_EQ(curl({"http://10.77.0.2:8080/"}), "device one\n");
  std::string via2 = start("wan2");
  ASSERT_FALSE(via2.empty());
  EXPECT_EQ(curl({via2}), "device two\n");
  std::string via1 = start("wan1");
  EXPECT_EQ(curl({via1}), "device one\n");
  // A device the router does not have cannot be bound to: 502, empty body.
  std::string nowhere = start("nosuch0");
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", nowhere}), "502");

  ::kill((*a)->pid(), SIGTERM);
  (*a)->Wait();
}

}  // namespace
}  // namespace kavro::proxy
