// Proxy sessions over the agent's API: start, the event stream, notes in the session log and on
// the panel link, stop, failures and the idle end, with a device on loopback.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "http/server.h"
#include "proxy/manager.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/log_capture.h"
#include "tests/proxy/page_device.h"
#include "tests/api/fake_sender.h"
#include "tests/api/running_server.h"
#include "tests/api/test_client.h"
#include "tests/testutil/manual_time.h"

namespace kavro::proxy {
namespace {

using namespace std::chrono_literals;
using apitest::BearerToken;
using apitest::Conn;
using apitest::Reply;

// The device behind the proxy: a page with a link to itself and a cookie ("sid=1; Secure").
struct Device : proxytest::PageDevice {
  Device() : PageDevice("sid=1; Secure") {}
};

// The agent's API with the interfaces of a router and a recording panel link.
struct Agent {
  explicit Agent(TimeSource* time = nullptr) {
    agent::ModuleOptions opts;
    opts.kproxy.enumerate = [](netinfo::InterfacesDone done) {
      done(std::vector<netinfo::NetworkInterface>{{"eth0", "10.1.1.1", "10.1.1.1/8", "10.0.0.0/8", ""},
                                               {"br-lan", "192.168.1.1", "192.168.1.1/24", "192.168.1.0/24", ""},
                                               {"wg0", "fd00::1", "fd00::1/64", "", ""}});
    };
    opts.kproxy.time = time;
    server = std::make_unique<apitest::RunningServer>(link, std::move(opts));
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return apitest::Fetch(server->port(), method, path, {{"Authorization", BearerToken()}}, body);
  }
  std::shared_ptr<apitest::RecordingSender> link = std::make_shared<apitest::RecordingSender>();
  std::unique_ptr<apitest::RunningServer> server;
};

json::Json data(const Reply& r) {
  auto j = json::Parse(r.body);
  EXPECT_TRUE(j.ok()) << r.body;
  return j.ok() ? (*j)["data"] : json::Json();
}

// Reads stream events as they come: each is "data: " + JSON + "\n\n".
struct Stream {
  explicit Stream(uint16_t port) : conn(port) {
    conn.SendRaw("GET /kproxy/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + BearerToken() + "\r\n\r\n");
    head = conn.ReadHeader();
  }
  json::Json Next() {
    while (pending.find("\n\n") == std::string::npos) {
      std::string piece = conn.ReadChunk();
      if (piece.empty()) return json::Json();
      pending += piece;
    }
    auto end = pending.find("\n\n");
    std::string event = pending.substr(0, end);
    pending.erase(0, end + 2);
    EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
    auto j = json::Parse(event.substr(6));
    return j.ok() ? (*j)["data"] : json::Json();
  }
  // The first event whose sequence is at least seq.
  json::Json Until(int64_t seq) {
    for (;;) {
      auto e = Next();
      if (e.is_null() || e.value("sequence", -1) >= seq) return e;
    }
  }
  Conn conn;
  Reply head;
  std::string pending;
};


TEST(KproxyStream, AStopEndsAnOpenStreamAtOnce) {
  // The stream has no end of its own: the agent stopping ends it, and the stop does not wait
  // out its deadline for it.
  Agent agent;
  Stream s(agent.server->port());
  ASSERT_EQ(s.head.status, 200);
  ASSERT_FALSE(s.Next().is_null());
  Error err = agent.server->Stop(std::chrono::seconds(10));
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(s.Next().is_null());  // the stream's last chunk, then the end of the connection
  EXPECT_TRUE(s.conn.ClosedByPeer());
}

TEST(KproxyAPI, StartStreamNotesAndStop) {
  Device dev;
  Agent agent;
  Stream stream(agent.server->port());
  EXPECT_EQ(stream.head.status, 200);
  EXPECT_EQ(stream.head.Header("content-type"), "text/event-stream");
  EXPECT_EQ(stream.head.Header("cache-control"), "no-cache");
  EXPECT_EQ(stream.head.Header("connection"), "keep-alive");
  json::Json first = stream.Next();
  EXPECT_EQ(first.value("sequence", -1), 0);
  EXPECT_EQ(first["logs"], json::Json::array());
  EXPECT_FALSE(first.contains("session"));
  // Only the IPv4 interfaces are offered, with their network and prefix length.
  ASSERT_EQ(first["interfaces"].size(), 2u);
  EXPECT_EQ(json::Encode(json::ToOrdered(first["interfaces"][1])),
            R"({"address":"192.168.1.1","cidr":"24","name":"br-lan","network":"192.168.1.0"})");

  Reply started = agent.Call("POST", "/kproxy/start", "{\"upstream\":\"" + dev.Self() + "\",\"ttl\":0}");
  ASSERT_EQ(started.status, 202) << started.body;
  json::Json s = data(started);
  EXPECT_TRUE(s["active"].get<bool>());
  const json::Json& session = s["session"];
  EXPECT_EQ(session["state"], "ready");
  EXPECT_EQ(session["ttl"], 300);
  // The request came to 127.0.0.1, which a LAN client cannot use: br-lan's address instead.
  EXPECT_EQ(session["router_ip"], "192.168.1.1");
  int port = session["public_port"].get<int>();
  EXPECT_EQ(session["public_url"], "http://192.168.1.1:" + std::to_string(port));
  EXPECT_EQ(session["detail"], "Kproxy ready at http://192.168.1.1:" + std::to_string(port) + " -> " + dev.Self());
  EXPECT_TRUE(std::regex_match(session["session_id"].get<std::string>(), std::regex("kproxy-[0-9]+")));
  EXPECT_EQ(agent.server->modules().Activity().Reasons, (std::vector<std::string>{"kproxy active"}));
  int64_t seq = s["sequence"].get<int64_t>();
  EXPECT_EQ(stream.Until(seq)["session"]["state"], "ready");

  // A page through the proxy: two notes (cookie and body), each a new snapshot; the "upstream"
  // note goes to the debug log, here on.
  std::optional<testutil::LogCapture> logs(std::in_place);
  Reply page = apitest::Fetch(static_cast<uint16_t>(port), "GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(logs->Text().find("request Host rewritten to upstream"), std::string::npos) << logs->Text();
  logs.reset();
  json::Json noted = stream.Until(seq + 2);
  ASSERT_EQ(noted["logs"].size(), 2u);
  EXPECT_EQ(noted["logs"][0], "[set_cookie] GET /: relaxed Set-Cookie (removed Secure/HttpOnly where present)");
  EXPECT_EQ(noted["logs"][1].get<std::string>().rfind("[body] GET /: rewrote embedded URLs in text/html body (", 0), 0u);

  // The panel heard the updates and the notes (the "upstream" note stays in the log).
  ASSERT_TRUE(agent.link->WaitFor(4));
  std::vector<std::string> events;
  for (const auto& p : agent.link->Sent()) {
    events.push_back(p.value("event", ""));
    if (p.value("event", "") == "kproxy_proxy_log") {
      EXPECT_EQ(p["data"]["session_id"], session["session_id"]);
      EXPECT_TRUE(std::regex_match(p["data"]["timestamp"].get<std::string>(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
    }
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), "kproxy_proxy_log"), 2);
  EXPECT_GE(std::count(events.begin(), events.end(), "kproxy_update"), 3);

  Reply stopped = agent.Call("DELETE", "/kproxy");
  json::Json st = data(stopped);
  EXPECT_FALSE(st["active"].get<bool>());
  EXPECT_FALSE(st.contains("session"));
  EXPECT_EQ(st["logs"], json::Json::array());
  EXPECT_FALSE(Conn(static_cast<uint16_t>(port)).ok());
  EXPECT_TRUE(agent.server->modules().Activity().Idle);
  // Stopping with nothing running still counts as a change.
  EXPECT_EQ(data(agent.Call("DELETE", "/kproxy"))["sequence"], st["sequence"].get<int64_t>() + 1);
}

TEST(KproxyAPI, RequestsThatCannotStartASession) {
  Agent agent;
  EXPECT_EQ(agent.Call("POST", "/kproxy/start", "{\"upstream\":5}").body,
            "{\"error\":{\"code\":\"invalid_request\",\"message\":\"Invalid request body\"}}\n");
  EXPECT_EQ(agent.Call("POST", "/kproxy/start", "{}").body,
            "{\"error\":{\"code\":\"missing_upstream\",\"message\":\"Missing upstream\"}}\n");
  Reply blank = agent.Call("POST", "/kproxy/start", "{\"upstream\":\"   \",\"ttl\":20}");
  EXPECT_EQ(blank.status, 422);
  json::Json s = data(blank);
  EXPECT_EQ(s["session"]["state"], "failed");
  EXPECT_EQ(s["session"]["detail"], "target is required");
  EXPECT_EQ(s["session"]["ttl"], 20);
  EXPECT_EQ(s["logs"], json::Json::array({"target is required"}));
  // A lifetime past what the clock holds in nanoseconds (about 292 years) is refused.
  Reply forever = agent.Call("POST", "/kproxy/start", "{\"upstream\":\"127.0.0.1:1\",\"ttl\":9300000000}");
  EXPECT_EQ(forever.status, 422);
  json::Json f = data(forever);
  EXPECT_EQ(f["session"]["state"], "failed");
  EXPECT_EQ(f["session"]["detail"], "ttl 9300000000 is out of range");
  EXPECT_EQ(f["active"], false);
  EXPECT_EQ(agent.Call("PUT", "/kproxy").status, 405);
  EXPECT_EQ(agent.Call("POST", "/kproxy/options").status, 405);
  EXPECT_EQ(agent.Call("POST", "/kproxy/stream").status, 405);
  EXPECT_EQ(data(agent.Call("GET", "/kproxy/options"))["interfaces"].size(), 2u);
}

TEST(KproxyAPI, TheLogKeepsItsLast200Lines) {
  Device dev;
  Agent agent;
  json::Json s = data(agent.Call("POST", "/kproxy/start", "{\"upstream\":\"" + dev.Self() + "\"}"));
  int port = s["session"]["public_port"].get<int>();
  int64_t seq = s["sequence"].get<int64_t>();
  // Each page brings two notes.
  Conn c(static_cast<uint16_t>(port));
  for (int i = 0; i < 125; ++i) ASSERT_EQ(c.Do("GET", "/").status, 200);
  json::Json now;
  for (int i = 0; i < 100; ++i) {
    now = data(agent.Call("GET", "/kproxy"));
    if (now["sequence"].get<int64_t>() >= seq + 250) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(now["sequence"].get<int64_t>(), seq + 250);
  ASSERT_EQ(now["logs"].size(), 200u);
  EXPECT_EQ(now["logs"][0].get<std::string>().rfind("[set_cookie]", 0), 0u);
  EXPECT_EQ(now["logs"][199].get<std::string>().rfind("[body]", 0), 0u);
}

// A note names the client's path: a long one is cut in the session log and on the panel link,
// which keep its first 1024 bytes and its whole size.
TEST(KproxyAPI, ANoteOfALongPathIsCut) {
  Device dev;
  Agent agent;
  json::Json s = data(agent.Call("POST", "/kproxy/start", "{\"upstream\":\"" + dev.Self() + "\"}"));
  int port = s["session"]["public_port"].get<int>();
  int64_t seq = s["sequence"].get<int64_t>();
  std::string path = "/" + std::string(40000, 'a');
  ASSERT_EQ(apitest::Fetch(static_cast<uint16_t>(port), "GET", path).status, 200);
  json::Json now;
  testutil::Eventually([&] {
    now = data(agent.Call("GET", "/kproxy"));
    return now["sequence"].get<int64_t>() >= seq + 2;
  }, 1s, 10ms);
  ASSERT_EQ(now["logs"].size(), 2u);
  std::string note = "GET " + path + ": relaxed Set-Cookie (removed Secure/HttpOnly where present)";
  std::string cut = note.substr(0, 1024) + "...(" + std::to_string(note.size()) + " bytes)";
  EXPECT_EQ(now["logs"][0], "[set_cookie] " + cut);
  std::string body = now["logs"][1].get<std::string>();
  EXPECT_EQ(body.rfind("[body] GET /aaaa", 0), 0u);
  EXPECT_LE(body.size(), 1100u);

  std::vector<std::string> messages;
  for (size_t n = 1; messages.size() < 2 && agent.link->WaitFor(n, 5s); ++n) {
    messages.clear();
    for (const auto& p : agent.link->Sent()) {
      if (p.value("event", "") == "kproxy_proxy_log") messages.push_back(p["data"]["message"].get<std::string>());
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], cut);
  EXPECT_EQ("[body] " + messages[1], body);
}

TEST(KproxyAPI, AnIdleSessionEndsStoppedOnTheStream) {
  Device dev;
  ManualTime time;
  Agent agent(&time);
  Stream stream(agent.server->port());
  stream.Next();
  json::Json s = data(agent.Call("POST", "/kproxy/start", "{\"upstream\":\"" + dev.Self() + "\",\"ttl\":10}"));
  std::string id = s["session"]["session_id"];
  int64_t seq = s["sequence"].get<int64_t>();
  time.Advance(10s);
  json::Json ended = stream.Until(seq + 1);
  EXPECT_FALSE(ended["active"].get<bool>());
  EXPECT_EQ(ended["session"]["session_id"], id);
  EXPECT_EQ(ended["session"]["state"], "stopped");
  EXPECT_EQ(ended["session"]["detail"], "Kproxy stopped");
  EXPECT_TRUE(agent.server->modules().Activity().Idle);
}

}  // namespace
}  // namespace kavro::proxy
