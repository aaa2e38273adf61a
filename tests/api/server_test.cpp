// The API server over real HTTP on loopback: routing, the token wrapper, the frame handlers,
// limits, streaming, and the stop sequence.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agent/modules.h"
#include "api/server.h"
#include "core/context.h"
#include "core/loop.h"
#include "tests/testutil/await_done.h"
#include "tests/api/fake_sender.h"
#include "tests/api/gate.h"
#include "tests/api/running_server.h"
#include "tests/api/test_client.h"
#include "tests/testutil/eventually.h"

namespace kavro::api {
namespace {

using apitest::BearerToken;
using apitest::Conn;
using apitest::Fetch;
using apitest::Gate;
using apitest::Headers;
using apitest::Reply;
using apitest::RunningServer;
using namespace std::chrono_literals;

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kJSON = "application/json";

std::string expectedServerHeader() { return std::string("kavro-agent/") + apitest::kTestVersion + " cxx20"; }

struct ReplyCase {
  const char* name;
  const char* method;
  const char* target;
  std::optional<std::string> auth;
  int status;
  const char* content_type;
  std::string body;  // exact
  bool nosniff;
};

TEST(ServerReplies, EveryCaseOfTheRouteAndTokenTables) {
  RunningServer srv;
  ASSERT_NE(srv.port(), 0);
  const std::string bearer = BearerToken();
  const std::string root_body =
      std::string(R"({"agent":{"name":"kavro-agent","version":")") + apitest::kTestVersion +
      R"("},"socket_connected":false})" + "\n";
  const std::vector<ReplyCase> cases = {
      {"health without token", "GET", "/health", std::nullopt, 200, kJSON, "{\"status\":\"ok\"}\n", false},
      {"health any method, wrong token ignored", "POST", "/health", std::string("Bearer nope"), 200, kJSON,
       "{\"status\":\"ok\"}\n", false},
      {"root without token", "GET", "/", std::nullopt, 401, kPlain, "Unauthorized\n", true},
      {"scheme in lower case", "GET", "/", "bearer " + std::string(apitest::kTestToken), 401, kPlain,
       "Unauthorized\n", true},
      {"other scheme", "GET", "/", std::string("Basic YWRtaW46YWRtaW4="), 401, kPlain, "Unauthorized\n", true},
      {"scheme word alone", "GET", "/", std::string("Bearer"), 401, kPlain, "Unauthorized\n", true},
      {"wrong token", "GET", "/", std::string("Bearer agent-ffffffffffffffffffffffffffffffff"), 403, kPlain,
       "Forbidden\n", true},
      {"token with extra byte", "GET", "/", bearer + "0", 403, kPlain, "Forbidden\n", true},
      {"token prefix", "GET", "/", bearer.substr(0, bearer.size() - 1), 403, kPlain, "Forbidden\n", true},
      {"two spaces after scheme", "GET", "/", "Bearer  " + std::string(apitest::kTestToken), 403, kPlain,
       "Forbidden\n", true},
      {"token in upper case", "GET", "/", "Bearer AGENT-0123456789ABCDEF0123456789ABCDEF", 403, kPlain,
       "Forbidden\n", true},
      {"root", "GET", "/", bearer, 200, kJSON, root_body, false},
      {"root with query", "GET", "/?verbose=1", bearer, 200, kJSON, root_body, false},
      {"POST on root", "POST", "/", bearer, 405, kPlain, "Method not allowed\n", true},
      {"DELETE on root", "DELETE", "/", bearer, 405, kPlain, "Method not allowed\n", true},
      {"unknown path without token", "GET", "/does-not-exist", std::nullopt, 401, kPlain, "Unauthorized\n", true},
      {"unknown path with wrong token", "GET", "/does-not-exist", std::string("Bearer x"), 403, kPlain,
       "Forbidden\n", true},
      {"unknown path", "GET", "/does-not-exist", bearer, 404, kPlain, "404 page not found\n", true},
      {"trailing slash is another path", "GET", "/backup/start/", bearer, 404, kPlain, "404 page not found\n", true},
      {"scan with trailing slash", "GET", "/scan/", bearer, 404, kPlain, "404 page not found\n", true},
      {"paths match exactly, not by prefix", "GET", "/healthz", bearer, 404, kPlain, "404 page not found\n", true},
      {"health with trailing slash is behind the token", "GET", "/health/", std::nullopt, 401, kPlain,
       "Unauthorized\n", true},
      {"token before method", "GET", "/backup/start", std::nullopt, 401, kPlain, "Unauthorized\n", true},
      {"backup start wrong method", "GET", "/backup/start", bearer, 405, kPlain, "Method not allowed\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.auth) h.emplace_back("Authorization", *c.auth);
    Reply r = Fetch(srv.port(), c.method, c.target, h);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("server"), expectedServerHeader());
    EXPECT_EQ(r.HasHeader("x-content-type-options"), c.nosniff);
    if (c.nosniff) {
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST(ServerReplies, HeadOnRootIsRefusedWithoutBody) {
  RunningServer srv;
  Conn c(srv.port());
  ASSERT_TRUE(c.ok());
  Reply r = c.Do("HEAD", "/", {{"Authorization", BearerToken()}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  // The connection stays usable: no stray body bytes were sent after the head.
  Reply next = c.Do("GET", "/health");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "{\"status\":\"ok\"}\n");
}

TEST(ServerReplies, RootReportsTheSocketLink) {
  struct Case {
    const char* name;
    bool with_sender;
    bool connected;
    const char* want;
  };
  for (const Case& c : {Case{"no link configured", false, false, "false"},
                        Case{"link down", true, false, "false"}, Case{"link up", true, true, "true"}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<apitest::RecordingSender> sender;
    if (c.with_sender) {
      sender = std::make_shared<apitest::RecordingSender>();
      sender->connected = c.connected;
    }
    RunningServer srv(sender);
    Reply r = Fetch(srv.port(), "GET", "/", {{"Authorization", BearerToken()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string("\"socket_connected\":") + c.want + "}"), std::string::npos) << r.body;
  }
}

// The wrapper on its own, for header values no HTTP parser lets through unchanged.
class RecordingWriter : public ResponseWriter {
 public:
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  void SetHeader(const std::string& n, const std::string& v) override { headers[n] = v; }
  void DelHeader(const std::string& n) override { headers.erase(n); }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  bool Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return true;
  }
  bool Flush() override { return true; }
};

// The frame's two routes, then each job module's at its place; handlers that never wait run on
// the loop, the others on the pool.
TEST(ServerRoutes, TableInItsDocumentedOrder) {
  auto modules = agent::NewModules(nullptr, apitest::kTestToken);
  auto srv = NewServer("127.0.0.1:0", nullptr, apitest::kTestToken, modules->RouteOrder());
  std::vector<std::string> paths, on_loop;
  for (const auto& [path, mode] : srv->RouteTable()) {
    paths.push_back(path);
    if (mode.on_loop) on_loop.push_back(path);
    EXPECT_FALSE(mode.stream_body) << path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/health", "/", "/scan", "/scan/status", "/scan/ping",
                                             "/scan/port-check", "/tuya/health", "/tuya/scan", "/tuya/scan/status",
                                             "/tuya/devices", "/tuya/refresh", "/tuya/status", "/tuya/command",
                                             "/tuya/cloud/sync", "/tuya/cloud/validate", "/tuya/sync", "/kproxy",
                                             "/kproxy/stream", "/kproxy/options", "/kproxy/start", "/backup/start"}));
  EXPECT_EQ(on_loop, (std::vector<std::string>{"/health", "/", "/scan/status", "/scan/ping", "/scan/port-check",
                                               "/tuya/health", "/tuya/scan", "/tuya/scan/status", "/tuya/cloud/sync",
                                               "/tuya/cloud/validate", "/tuya/sync", "/backup/start"}));
  EXPECT_TRUE(modules->Activity().Idle);
  EXPECT_TRUE(modules->Activity().Reasons.empty());
}

TEST(ServerMiddleware, ComparesTheTokenByteForByte) {
  struct Case {
    const char* name;
    std::string token;  // configured
    std::string auth;
    int status;
  };
  const std::string tok = apitest::kTestToken;
  const std::vector<Case> cases = {
      {"exact", tok, "Bearer " + tok, 200},
      {"trailing space", tok, "Bearer " + tok + " ", 403},
      {"trailing newline", tok, "Bearer " + tok + "\n", 403},
      {"leading space", tok, " Bearer " + tok, 401},
      {"empty", tok, "", 401},
      {"empty configured token never matches", "", "Bearer ", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = NewServer("127.0.0.1:0", nullptr, c.token);
    bool called = false;
    Handler h = srv->withMiddleware([&](Request&, ResponseWriter& w) {
      called = true;
      w.WriteHeader(200);
    });
    Request r;
    r.method = "GET";
    r.path = std::string("/x");
    if (!c.auth.empty()) r.headers["authorization"] = c.auth;
    RecordingWriter w;
    h(r, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(called, c.status == 200);
    EXPECT_EQ(w.headers["Server"], Server::ServerHeader());
  }
}

// The pool's threads for blocking work are all held (a cloud that never answers): a request
// without a valid token still gets its refusal at once.
TEST(ServerMiddleware, ARefusalNeverWaitsForThePool) {
  RunningServer srv;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  // The pool is let go however the test ends.
  std::shared_ptr<void> let_go(nullptr, [&](void*) {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  });
  constexpr int kHeld = static_cast<int>(loop::kPoolThreads) - 1;
  for (int i = 0; i < kHeld; ++i) {
    loop::Blocking([&] {
      std::unique_lock l(mu);
      ++holding;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return holding == kHeld; }));
  }
  struct Case {
    const char* name;
    apitest::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer agent-ffffffffffffffffffffffffffffffff"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A route whose handler runs on the pool.
    auto reply = std::async(std::launch::async, [&] {
      return apitest::Fetch(srv.port(), "POST", "/tuya/cloud/sync", c.headers, "{}");
    });
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << "the refusal waited for the pool";
    EXPECT_EQ(reply.get().status, c.status);
  }
}

TEST(ServerTransport, KeepAliveCarriesSeveralRequests) {
  RunningServer srv;
  Conn c(srv.port());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 5; ++i) {
    Reply r = c.Do("GET", i % 2 ? "/health" : "/", {{"Authorization", BearerToken()}});
    ASSERT_EQ(r.error, "") << i;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.keep_alive);
  }
}

TEST(ServerTransport, PipelinedRequestsAreAnsweredInOrder) {
  RunningServer srv;
  Conn c(srv.port());
  ASSERT_TRUE(c.SendRaw("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(c.Read().status, 401);
  EXPECT_EQ(c.Read().status, 200);
}

TEST(ServerTransport, OversizedAndMalformedRequestsAreRefused) {
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [](Server& s) {
    s.HandleFunc("/test/size", [](Request& r, ResponseWriter& w) {
      sendJSON(w, 200, json::OrderedJson{{"bytes", r.body.size()}});
    });
  });
  const std::string auth = "Authorization: " + BearerToken() + "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"announced body over 1 MiB", "POST /test/size HTTP/1.1\r\nHost: x\r\n" + auth +
                                        "Content-Length: 1048577\r\n\r\n{",
       413},
      {"chunked body over 1 MiB",
       "POST /test/size HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'a') + "\r\n0\r\n\r\n",
       413},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 << 10, 'b') + "\r\n\r\n", 431},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    ASSERT_TRUE(conn.ok());
    conn.SendRaw(c.raw);
    Reply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_FALSE(r.keep_alive);
  }
  // A body at the bound is accepted and reaches the handler whole.
  Reply r = Fetch(srv.port(), "POST", "/test/size", {{"Authorization", BearerToken()}}, std::string(1 << 20, 'x'));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"bytes\":1048576}\n");
  // The server still serves after all that.
  EXPECT_EQ(Fetch(srv.port(), "GET", "/health").status, 200);
}

TEST(ServerTransport, RepliesStayWellFormedWhateverTheHandlerDoes) {
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [](Server& s) {
    s.HandleFunc("/test/no-content", [](Request&, ResponseWriter& w) {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("a body a 204 cannot carry"));
    }, false);
    s.HandleFunc("/test/header", [](Request&, ResponseWriter& w) {
      w.SetHeader("X-Echo", "a\r\nX-Injected: 1");
      w.SetHeader("Bad Name", "x");
      w.WriteHeader(200);
    }, false);
    s.HandleFunc("/test/throws", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }, false);
    s.HandleFunc("/test/big", [](Request&, ResponseWriter& w) {
      // Larger than what a reply holds before it streams.
      w.Write(std::string(1 << 20, 'z'));
      w.Write("end");
    }, false);
  });
  Conn c(srv.port());
  Reply r = c.Do("GET", "/test/no-content");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = c.Do("GET", "/test/header");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-echo"), "a  X-Injected: 1");
  EXPECT_FALSE(r.HasHeader("x-injected"));
  EXPECT_FALSE(r.HasHeader("bad name"));
  r = c.Do("GET", "/test/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), (1u << 20) + 3);
  EXPECT_EQ(r.body.substr(r.body.size() - 4), "zend");
  // The connection carried all of that and is still in step.
  EXPECT_EQ(c.Do("GET", "/health").status, 200);

  // A failing handler costs its connection only.
  Reply failed = Fetch(srv.port(), "GET", "/test/throws");
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(Fetch(srv.port(), "GET", "/health").status, 200);
  EXPECT_FALSE(srv.Stop(5s));
}

TEST(ServerTransport, ExpectContinueIsAnswered) {
  RunningServer srv;
  Conn c(srv.port());
  c.SendRaw("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  Reply interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.SendRaw("{}");
  EXPECT_EQ(c.Read().status, 200);
}

TEST(ServerAdmission, TheTokenIsDecidedOnTheHeadBeforeAnyBodyIsRead) {
  // A client without the token announces a body of almost 1 MiB, sends a little of it and
  // stops: the refusal comes at once, nothing is continued, and the connection ends.
  std::atomic<int> ran{0};
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [&](Server& s) {
    s.HandleFunc("/test/body", [&](Request& r, ResponseWriter& w) {
      ++ran;
      sendJSON(w, 200, json::OrderedJson{{"bytes", r.body.size()}});
    });
  });
  struct Case {
    const char* name;
    std::string auth;  // the whole header line, or nothing
    bool expect_continue;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "", false, 401},
      {"no token, 100-continue asked", "", true, 401},
      {"lower-case scheme", "Authorization: bearer " + std::string(apitest::kTestToken) + "\r\n", false, 401},
      {"wrong token", "Authorization: Bearer nope\r\n", false, 403},
      {"wrong token, 100-continue asked", "Authorization: Bearer nope\r\n", true, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    conn.SetReadTimeout(5s);
    ASSERT_TRUE(conn.SendRaw("POST /test/body HTTP/1.1\r\nHost: x\r\n" + c.auth +
                             (c.expect_continue ? "Expect: 100-continue\r\n" : "") +
                             "Content-Length: 1048000\r\n\r\n" + (c.expect_continue ? "" : std::string(64 << 10, 'a'))));
    Reply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << r.error;  // never 100, never a wait for the body
    EXPECT_FALSE(r.keep_alive);
    EXPECT_EQ(r.Header("server"), expectedServerHeader());
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  // A request without a body is refused the same way and keeps its connection.
  Conn plain(srv.port());
  plain.SetReadTimeout(5s);
  EXPECT_EQ(plain.Do("GET", "/test/body").status, 401);
  EXPECT_EQ(plain.Do("GET", "/health").status, 200);
  EXPECT_EQ(ran, 0);

  // With the token the body is continued, read whole and handed over.
  Conn ok(srv.port());
  ok.SetReadTimeout(5s);
  ASSERT_TRUE(ok.SendRaw("POST /test/body HTTP/1.1\r\nHost: x\r\nAuthorization: " + BearerToken() +
                         "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(ok.Read().status, 100);
  ASSERT_TRUE(ok.SendRaw("hello"));
  Reply r = ok.Read();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"bytes\":5}\n");
  EXPECT_EQ(ran, 1);
}

TEST(ServerLifecycle, ListensOnEveryAddressForm) {
  struct Case {
    const char* addr;
    std::vector<std::string> reachable;
  };
  for (const Case& c : {Case{"127.0.0.1:0", {"127.0.0.1"}}, Case{"[::1]:0", {"::1"}},
                        Case{":0", {"127.0.0.1", "::1"}}, Case{"localhost:0", {"127.0.0.1"}}}) {
    SCOPED_TRACE(c.addr);
    RunningServer srv(nullptr, {}, c.addr);
    if (srv.port() == 0 && std::string(c.addr).find("::1") != std::string::npos) {
      GTEST_SKIP() << "no IPv6 loopback: " << srv.StartError().text();
    }
    ASSERT_NE(srv.port(), 0) << srv.StartError().text();
    for (const auto& host : c.reachable) {
      Conn conn(srv.port(), host);
      ASSERT_TRUE(conn.ok()) << host;
      EXPECT_EQ(conn.Do("GET", "/health").status, 200) << host;
    }
    EXPECT_FALSE(srv.Stop());
    EXPECT_FALSE(srv.StartError()) << srv.StartError().text();
  }
}

TEST(ServerLifecycle, ListenReportsTheListenError) {
  RunningServer first;
  ASSERT_NE(first.port(), 0);
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  auto listen = [](Server& s) { return testutil::AwaitDone([&](auto done) { s.Listen(std::move(done)); }); };
  auto second = NewServer(addr, nullptr, apitest::kTestToken);
  Error err = listen(*second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(second->Port(), 0);

  auto bad = NewServer("127.0.0.1:99999", nullptr, apitest::kTestToken);
  EXPECT_EQ(listen(*bad).text(), "listen tcp 127.0.0.1:99999: address 99999: invalid port");
}

TEST(ServerLifecycle, StopBeforeListenNeverListens) {
  auto srv = NewServer("127.0.0.1:0", nullptr, apitest::kTestToken);
  EXPECT_FALSE(testutil::AwaitDone([&](auto done) { srv->Stop(Background(), std::move(done)); }));
  EXPECT_FALSE(testutil::AwaitDone([&](auto done) { srv->Listen(std::move(done)); }));
  EXPECT_EQ(srv->Port(), 0);
}

TEST(ServerLifecycle, StopWaitsForARequestThatFinishesAndClosesIdleConnections) {
  Gate entered, release;
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [&](Server& s) {
    s.HandleFunc("/test/slow", [&](Request&, ResponseWriter& w) {
      entered.Open();
      release.WaitOpen();
      sendJSON(w, 200, json::OrderedJson{{"done", true}});
    });
  });
  // An idle keep-alive connection must not hold the stop up.
  Conn idle(srv.port());
  ASSERT_EQ(idle.Do("GET", "/health").status, 200);

  std::optional<Reply> slow;
  std::thread client([&] { slow = Fetch(srv.port(), "GET", "/test/slow", {{"Authorization", BearerToken()}}); });
  ASSERT_TRUE(entered.WaitOpen());

  std::atomic<bool> stopped{false};
  Error stop_err;
  std::thread stopper([&] {
    stop_err = srv.Stop(10s);
    stopped = true;
  });
  // New connections are refused once the stop began, while the slow request still runs.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        Conn c(srv.port());
        return !c.ok() || c.Do("GET", "/health").status == 0;
      },
      2s, 10ms));
  EXPECT_FALSE(stopped.load());
  release.Open();
  stopper.join();
  client.join();
  EXPECT_FALSE(stop_err) << stop_err.text();
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, "{\"done\":true}\n");
  EXPECT_FALSE(slow->keep_alive);
  EXPECT_FALSE(srv.StartError());
}

TEST(ServerLifecycle, StopGivesUpAtItsDeadlineAndEndsTheRequestContext) {
  Gate entered;
  std::atomic<bool> handler_saw_end{false};
  Error handler_err;
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [&](Server& s) {
    s.HandleFunc("/test/stream", [&](Request& r, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/event-stream");
      w.Write(": open\n\n");
      w.Flush();
      entered.Open();
      r.ctx->Wait();
      handler_err = r.ctx->Err();
      handler_saw_end = true;
    });
  });
  Conn stream(srv.port());
  stream.SendRaw("GET /test/stream HTTP/1.1\r\nHost: x\r\nAuthorization: " + BearerToken() + "\r\n\r\n");
  ASSERT_TRUE(entered.WaitOpen());
  Reply head = stream.ReadHeader();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(stream.ReadChunk(), ": open\n\n");

  Error err = srv.Stop(300ms);
  EXPECT_TRUE(IsDeadlineExceeded(err)) << err.text();
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_FALSE(srv.StartError());
  EXPECT_TRUE(testutil::Eventually([&] { return handler_saw_end.load(); }, 5s));
  EXPECT_TRUE(IsCanceled(handler_err)) << handler_err.text();
  // The stream's connection was closed, not left hanging.
  EXPECT_EQ(stream.ReadChunk(), "");
}

TEST(ServerTransport, ClientGoingAwayEndsTheRequestContext) {
  Gate entered;
  std::atomic<bool> ended{false};
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [&](Server& s) {
    s.HandleFunc("/test/block", [&](Request& r, ResponseWriter& w) {
      entered.Open();
      // A blocking handler (a ping, a device round trip) that never writes until done.
      if (r.ctx->WaitFor(20s)) ended = true;
      sendJSON(w, 200, json::OrderedJson::object());
    });
  });
  {
    Conn c(srv.port());
    c.SendRaw("GET /test/block HTTP/1.1\r\nHost: x\r\nAuthorization: " + BearerToken() + "\r\n\r\n");
    ASSERT_TRUE(entered.WaitOpen());
  }  // the client hangs up
  EXPECT_TRUE(testutil::Eventually([&] { return ended.load(); }, 5s));
  EXPECT_FALSE(srv.Stop(5s));
}

TEST(ServerTransport, StreamsFlushAsTheyGoWithoutBlockingOtherRequests) {
  Gate entered, release;
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [&](Server& s) {
    s.HandleFunc("/test/events", [&](Request&, ResponseWriter& w) {
      w.SetHeader("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      w.Write("data: one\n\n");
      w.Flush();
      entered.Open();
      release.WaitOpen();
      w.Write("data: two\n\n");
      w.Flush();
    });
  });
  Conn stream(srv.port());
  stream.SendRaw("GET /test/events HTTP/1.1\r\nHost: x\r\nAuthorization: " + BearerToken() + "\r\n\r\n");
  Reply head = stream.ReadHeader();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(head.Header("content-type"), "text/event-stream");
  EXPECT_EQ(head.Header("server"), expectedServerHeader());
  EXPECT_EQ(stream.ReadChunk(), "data: one\n\n");
  ASSERT_TRUE(entered.WaitOpen());

  // While the stream holds its task, other requests are served.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch(srv.port(), "GET", "/health").status, 200);

  release.Open();
  EXPECT_EQ(stream.ReadChunk(), "data: two\n\n");
  EXPECT_EQ(stream.ReadChunk(), "");  // the last chunk ends the reply
  EXPECT_FALSE(srv.Stop(5s));
}

TEST(ServerTransport, ManyClientsAtOnce) {
  // One slow request in flight the whole time shows requests are independent.
  Gate release;
  RunningServer srv(nullptr, {}, "127.0.0.1:0", [&](Server& s) {
    s.HandleFunc("/test/slow", [&](Request&, ResponseWriter& w) {
      release.WaitOpen(30s);
      w.WriteHeader(204);
    });
  });
  std::thread slow([&] { Fetch(srv.port(), "GET", "/test/slow", {{"Authorization", BearerToken()}}); });

  constexpr int kClients = 48;
  constexpr int kRequests = 40;
  std::atomic<int> good{0};
  std::latch go(kClients);
  std::vector<std::thread> clients;
  const std::string root_prefix = R"({"agent":{"name":"kavro-agent")";
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      go.arrive_and_wait();
      Conn c(srv.port());
      for (int j = 0; j < kRequests; ++j) {
        bool health = (i + j) % 2 == 0;
        Reply r = health ? c.Do("GET", "/health") : c.Do("GET", "/", {{"Authorization", BearerToken()}});
        bool ok = r.status == 200 &&
                  (health ? r.body == "{\"status\":\"ok\"}\n" : r.body.rfind(root_prefix, 0) == 0);
        if (ok) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  release.Open();
  slow.join();
}

}  // namespace
}  // namespace kavro::api
