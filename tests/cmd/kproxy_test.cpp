// The proxy launcher: how snapshots are rendered, and the command driven as a person drives it
// (started through a "kproxy" link, interrupted with signals) against a running agent.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/kproxy_state.h"
#include "core/fs.h"
#include "core/process.h"
#include "http/server.h"
#include "tests/testutil/await_done.h"
#include "tests/proxy/page_device.h"
#include "tests/testutil/agent_output.h"
#include "tests/testutil/refused_port.h"
#include "tests/testutil/test_binary.h"
#include "tests/testutil/run_tool.h"

namespace kavro::cmd {
namespace {

using namespace std::chrono_literals;

json::Json snap(const std::string& text) { return *json::Parse(text); }

TEST(KproxyRender, StateURLAndLogLinesOnceEach) {
  KproxyCLIState st(false);
  std::ostringstream out;
  auto v = st.Render(snap(R"({"active":true,"sequence":3,"session":{"state":"ready","detail":"Kproxy ready at A -> B",
                            "public_url":"http://192.168.1.1:41000"},"logs":[]})"),
                     out);
  EXPECT_FALSE(v.over);
  EXPECT_EQ(out.str(), "[ready] Kproxy ready at A -> B\nProxy URL: http://192.168.1.1:41000\n");
  out.str("");
  // The same snapshot again, then an older one: nothing.
  st.Render(snap(R"({"sequence":3,"session":{"state":"ready","detail":"Kproxy ready at A -> B"},"logs":[]})"), out);
  st.Render(snap(R"({"sequence":2,"session":{"state":"failed","detail":"x"},"logs":["old"]})"), out);
  EXPECT_EQ(out.str(), "");
  // New log lines only, trimmed, empty ones dropped; the state line does not repeat.
  st.Render(snap(R"({"sequence":4,"session":{"state":"ready","detail":"Kproxy ready at A -> B",
                   "public_url":"http://192.168.1.1:41000"},"logs":["[body] one", "  "]})"),
            out);
  st.Render(snap(R"({"sequence":5,"session":{"state":"ready","detail":"Kproxy ready at A -> B",
                   "public_url":"http://192.168.1.1:41000"},"logs":["[body] one", "[location] two "]})"),
            out);
  EXPECT_EQ(out.str(), "  [body] one\n  [location] two\n");
  out.str("");
  // A session that ends normally after it was live: over with 0.
  v = st.Render(snap(R"({"sequence":6,"session":{"state":"stopped","detail":"Kproxy stopped"},"logs":[]})"), out);
  EXPECT_TRUE(v.over);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(out.str(), "[stopped] Kproxy stopped\n");
}

TEST(KproxyRender, EndingsAndTheirStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> snaps;
    bool over;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"no session before live", {R"({"sequence":1,"logs":[]})"}, true, 1},
           {"no session after live", {R"({"sequence":1,"session":{"state":"ready"}})", R"({"sequence":2,"logs":[]})"}, true, 0},
           {"failed", {R"({"sequence":1,"session":{"state":"failed","detail":"target is required"}})"}, true, 1},
           {"stopped never live", {R"({"sequence":1,"session":{"state":"stopped"}})"}, true, 1},
           {"unknown state", {R"({"sequence":1,"session":{"state":"warming"}})"}, false, 0},
       }) {
    KproxyCLIState st(false);
    std::ostringstream out;
    KproxyCLIState::Verdict v;
    for (const auto& s : c.snaps) v = st.Render(snap(s), out);
    EXPECT_EQ(v.over, c.over) << c.name;
    EXPECT_EQ(v.status, c.status) << c.name;
  }
  // A sequence past the counter's range is the largest one: shown once, and nothing after it.
  {
    KproxyCLIState st(false);
    std::ostringstream out;
    st.Render(snap(R"({"sequence":1e300,"session":{"state":"ready","detail":"a"}})"), out);
    st.Render(snap(R"({"sequence":-1e300,"session":{"state":"failed","detail":"b"}})"), out);
    st.Render(snap(R"({"sequence":1e300,"session":{"state":"failed","detail":"c"}})"), out);
    EXPECT_EQ(out.str(), "[ready] a\n");
  }
  // A detail that is not text is printed as it stands; a missing one reads "Sem detalhes".
  KproxyCLIState st(false);
  std::ostringstream out;
  st.Render(snap(R"({"sequence":1,"session":{"state":"failed","detail":42}})"), out);
  EXPECT_EQ(out.str(), "[failed] 42\n");
  KproxyCLIState idle(false);
  std::ostringstream out2;
  idle.Render(snap(R"({"sequence":1,"session":{"state":"starting"}})"), out2);
  EXPECT_EQ(out2.str(), "[starting] Sem detalhes\n");
}

TEST(KproxyRender, JSONModePrintsSortedCompactLinesOnly) {
  KproxyCLIState st(true);
  std::ostringstream out;
  st.Render(snap(R"({"sequence":1,"session":{"state":"ready","public_url":"http://x:1","detail":"d"},"logs":[],"active":true})"),
            out);
  st.Render(snap(R"({"sequence":1,"session":{"state":"ready"}})"), out);
  EXPECT_EQ(out.str(),
            "{\"active\":true,\"logs\":[],\"sequence\":1,\"session\":{\"detail\":\"d\",\"public_url\":\"http://x:1\",\"state\":\"ready\"}}\n");
}

// The stream as the launcher reads it, cut anywhere: the same lines, the same end.
TEST(KproxyStream, ChunksAnywhereReadAsTheWholeAndLongLinesEndIt) {
  const std::string stream =
      ": comment\r\n"
      "event: snapshot\r\n"
      "data: {\"data\":{\"sequence\":1,\"session\":{\"state\":\"ready\",\"detail\":\"up\"},\"logs\":[\"a\"]}}\r\n\r\n"
      "data: not json\n"
      "data: {\"data\":[1]}\n"
      "data: {\"data\":{\"sequence\":2,\"session\":{\"state\":\"stopped\",\"detail\":\"Kproxy stopped\"}}}\n"
      "data: {\"data\":{\"sequence\":3,\"session\":{\"state\":\"ready\",\"detail\":\"late\"}}}\n";
  for (size_t chunk : {stream.size(), size_t{1}, size_t{7}}) {
    KproxyCLIState st(false);
    KproxyStreamReader reader;
    std::ostringstream out;
    KproxyStreamReader::Outcome end;
    for (size_t at = 0; at < stream.size() && !end.over; at += chunk) end = reader.Feed(stream.substr(at, chunk), st, out);
    EXPECT_TRUE(end.over) << chunk;
    EXPECT_EQ(end.status, 0) << chunk;
    EXPECT_EQ(out.str(), "[ready] up\n  a\n[stopped] Kproxy stopped\n") << chunk;
  }

  // A line at the bound passes however it arrives (its "\r" last of a chunk too); one byte more
  // ends the run, whole or not.
  const std::string at_bound = "x" + std::string(KproxyStreamReader::kMaxLine - 1, 'y') + "\r\n";
  const std::string past = std::string(KproxyStreamReader::kMaxLine + 1, 'z');
  struct Case {
    std::string text;
    size_t chunk;
    bool too_long;
  };
  for (const auto& c : {Case{at_bound, at_bound.size(), false}, Case{at_bound, at_bound.size() - 1, false}, Case{past + "\n", past.size() + 1, true},
                        Case{past, 1000, true}}) {
    KproxyCLIState st(false);
    KproxyStreamReader reader;
    std::ostringstream out;
    bool too_long = false;
    for (size_t at = 0; at < c.text.size() && !too_long; at += c.chunk) too_long = reader.Feed(c.text.substr(at, c.chunk), st, out).too_long;
    EXPECT_EQ(too_long, c.too_long) << c.text.size() << " in " << c.chunk;
  }
}

// ---- the command against a running agent --------------------------------------------------------

// The device behind the proxy: a page with a link to itself and a cookie ("sid=1; HttpOnly").
struct Device : proxytest::PageDevice {
  Device() : PageDevice("sid=1; HttpOnly") {}
};

// The agent running with its API on a loopback port of its choosing and its token in a file of
// the test's; its output is shown when the test fails.
class RunningAgent {
 public:
  RunningAgent() {
    char d[] = "/tmp/kavro-kproxy-XXXXXX";
    dir = ::mkdtemp(d);
    process::Command cmd;
    cmd.argv = {testutil::TestBinary("kavro-agent"), "--socket-url", "", "--api-addr", "127.0.0.1:0"};
    cmd.output = process::Output::Combined;
    cmd.env = {"KAVRO_AGENT_STATE_FILE=" + dir + "/state.json"};
    auto p = process::Start(Background(), cmd);
    EXPECT_TRUE(p.ok());
    proc = std::move(*p);
    output = std::make_unique<testutil::AgentOutput>(proc->stdout_fd());
    port = output->WaitAPIPort(20s);
    EXPECT_NE(port, 0) << output->Text();
    // The launcher under the name it is installed as.
    EXPECT_EQ(::symlink(testutil::TestBinary("kavro-agent").c_str(), (dir + "/kproxy").c_str()), 0);
  }
  ~RunningAgent() {
    ::kill(proc->pid(), SIGTERM);
    ::kill(proc->pid(), SIGCONT);
    proc->Wait();
    std::string log = output->Finish();
    if (::testing::Test::HasFailure()) std::cerr << "agent output:\n" << log << "\n";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::vector<std::string> Env() const {
    return {"KAVRO_AGENT_STATE_FILE=" + dir + "/state.json", "API.ADDR=127.0.0.1:" + std::to_string(port)};
  }
  std::string dir;
  uint16_t port = 0;
  std::unique_ptr<process::Process> proc;
  std::unique_ptr<testutil::AgentOutput> output;
};

// The launcher as a child: its output read line by line while it runs.
class Launcher {
 public:
  Launcher(const RunningAgent& agent, std::vector<std::string> args) {
    process::Command cmd;
    cmd.argv = {agent.dir + "/kproxy"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.output = process::Output::Pipe;
    cmd.stderr_to_null = false;  // its messages land in the test's output
    cmd.env = agent.Env();
    auto p = process::Start(Background(), cmd);
    EXPECT_TRUE(p.ok()) << p.error().text();
    proc_ = std::move(*p);
  }
  // The next line of standard output; "" at its end.
  std::string Line() {
    while (buf_.find('\n') == std::string::npos) {
      char b[4096];
      ssize_t n = ::read(proc_->stdout_fd(), b, sizeof b);
      if (n <= 0) return std::exchange(buf_, "");
      buf_.append(b, static_cast<size_t>(n));
    }
    auto nl = buf_.find('\n');
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    seen_.push_back(line);
    return line;
  }
  std::string Rest() {
    std::string all;
    for (std::string l; !(l = Line()).empty();) all += l + "\n";
    return all;
  }
  void Signal(int sig) { ::kill(proc_->pid(), sig); }
  int Exit() {
    proc_->Wait();
    return proc_->status().code;
  }

 private:
  std::unique_ptr<process::Process> proc_;
  std::string buf_;
  std::vector<std::string> seen_;
};

TEST(KproxyCommand, ASessionInterruptedOnceEndsIdleWithZero) {
  Device dev;
  RunningAgent agent;
  Launcher k(agent, {"-d", "lo", "-t", "60", dev.Self()});
  std::string ready = k.Line();
  EXPECT_EQ(ready.rfind("[ready] Kproxy ready at http://", 0), 0u) << ready;
  std::string url_line = k.Line();
  ASSERT_EQ(url_line.rfind("Proxy URL: http://", 0), 0u) << url_line;
  std::string url = url_line.substr(std::string("Proxy URL: ").size());
  std::string port = url.substr(url.rfind(':') + 1);
  // A page through the session: its two notes arrive once each, indented.
  auto page = testutil::Output(Background(), {"curl", "-s", "--noproxy", "*", "-m", "5", "http://127.0.0.1:" + port + "/"});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(k.Line(), "  [set_cookie] GET /: relaxed Set-Cookie (removed Secure/HttpOnly where present)");
  EXPECT_EQ(k.Line().rfind("  [body] GET /: rewrote embedded URLs in text/html body (", 0), 0u);
  k.Signal(SIGINT);
  EXPECT_EQ(k.Line(), "[idle] Sem detalhes");
  EXPECT_EQ(k.Rest(), "");
  EXPECT_EQ(k.Exit(), 0);
}

TEST(KproxyCommand, ASecondInterruptExitsAt130) {
  Device dev;
  RunningAgent agent;
  Launcher k(agent, {"-d", "lo", dev.Self()});
  ASSERT_EQ(k.Line().rfind("[ready]", 0), 0u);
  k.Line();
  // The agent holds still, so the stop cannot finish the run before the second interrupt is
  // read. Two interrupts of one kind may merge while pending; an interrupt and a termination
  // cannot.
  ::kill(agent.proc->pid(), SIGSTOP);
  k.Signal(SIGINT);
  k.Signal(SIGTERM);
  k.Rest();
  EXPECT_EQ(k.Exit(), 130);
  ::kill(agent.proc->pid(), SIGCONT);
}

TEST(KproxyCommand, AnUnusableUpstreamExitsOne) {
  RunningAgent agent;
  Launcher k(agent, {"http:///nohost"});
  EXPECT_EQ(k.Line(), "[failed] invalid upstream \"http:///nohost\": missing host");
  EXPECT_EQ(k.Line(), "  invalid upstream \"http:///nohost\": missing host");
  EXPECT_EQ(k.Exit(), 1);
}

// The start call's own failures: no agent listening, and an API that refuses the token. Both
// end the run before any stream or interrupt is watched.
TEST(KproxyCommand, AStartCallThatFailsExitsOne) {
  testutil::RefusedPort refused;
  char d[] = "/tmp/kavro-kproxy-XXXXXX";
  std::string dir = ::mkdtemp(d);
  ASSERT_EQ(::symlink(testutil::TestBinary("kavro-agent").c_str(), (dir + "/kproxy").c_str()), 0);
  // An API that answers every call 401, as the agent does for a wrong token.
  http::Handler deny = [](http::Request&, http::ResponseWriter& w) {
    w.WriteHeader(401);
    w.Write("{\"error\":\"unauthorized\"}");
  };
  http::Server api("127.0.0.1:0", [&](const http::Request&) { return http::Dispatch{&deny, true, false}; });
  ASSERT_FALSE(testutil::AwaitDone([&](auto done) { api.Listen(std::move(done)); }));
  struct Case {
    const char* name;
    uint16_t port;
    std::string output;  // its start
  };
  const Case cases[] = {
      {"no agent", refused.port(), "Error contacting agent API: "},
      {"refused", api.Port(), "API Error: {\"error\":\"unauthorized\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process::Command cmd;
    cmd.argv = {dir + "/kproxy", "http://192.0.2.1/"};
    cmd.output = process::Output::Combined;
    cmd.env = {"KAVRO_AGENT_STATE_FILE=" + dir + "/state.json", "API.ADDR=127.0.0.1:" + std::to_string(c.port)};
    auto p = process::Start(Background(), cmd);
    ASSERT_TRUE(p.ok()) << p.error().text();
    std::string out;
    char b[4096];
    for (ssize_t n; (n = ::read((*p)->stdout_fd(), b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
    (*p)->Wait();
    EXPECT_EQ((*p)->status().code, 1) << out;
    EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
  }
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  testutil::AwaitDone([&](auto done) { api.Shutdown(ctx, std::move(done)); });
  cancel();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(KproxyCommand, JSONModePrintsOnlyJSONLines) {
  Device dev;
  RunningAgent agent;
  Launcher k(agent, {"--json", "-d", "lo", dev.Self()});
  std::string first = k.Line();
  auto parsed = json::Parse(first);
  ASSERT_TRUE(parsed.ok()) << first;
  EXPECT_EQ((*parsed)["session"]["state"], "ready");
  // Sorted keys, compact.
  EXPECT_EQ(first.rfind("{\"active\":true,\"interfaces\":", 0) == 0 || first.rfind("{\"active\":true,\"logs\":", 0) == 0,
            true)
      << first;
  k.Signal(SIGTERM);
  for (std::string l; !(l = k.Line()).empty();) EXPECT_TRUE(json::Parse(l).ok()) << l;
  EXPECT_EQ(k.Exit(), 0);
}

}  // namespace
}  // namespace kavro::cmd
