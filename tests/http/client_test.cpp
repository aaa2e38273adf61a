// The outbound client against the agent's own server on loopback: methods and bodies, bounded
// and streamed replies with pauses, streamed uploads, cancellation and time-outs, the proxy
// rule, device binding and many transfers at once.
#include "http/client.h"

#include <dirent.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "http/server.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/refused_port.h"
#include "tests/testutil/eventually.h"

namespace kavro::http {
namespace {

using namespace std::chrono_literals;

// One exchange, its outcome waited for on the test's thread (never the loop).
Result<Incoming> fetch(const Ctx& ctx, Outgoing req) {
  auto p = std::make_shared<std::promise<Result<Incoming>>>();
  auto f = p->get_future();
  Start(ctx, std::move(req), [p](Result<Incoming> r) { p->set_value(std::move(r)); });
  return f.get();
}

// A loopback server that records each request and answers through a per-path handler.
class Peer {
 public:
  struct Seen {
    std::string method, path, target_host, body, content_type, custom;
  };
  Peer() {
    handler_ = [this](Request& r, ResponseWriter& w) {
      {
        std::lock_guard l(mu_);
        seen_.push_back({r.method, r.path, r.Header("Host"), r.body, r.Header("Content-Type"), r.Header("X-Custom")});
      }
      auto it = routes_.find(r.path);
      if (it != routes_.end()) return it->second(r, w);
      w.SetHeader("X-Reply", "yes");
      w.WriteHeader(r.path == "/missing" ? 404 : 200);
      w.Write("echo " + r.method + " " + r.body);
    };
    Options opts;
    opts.limits.max_body_bytes = 16 << 20;
    server_ = std::make_unique<Server>(
        "127.0.0.1:0", [this](const Request&) { return Dispatch{&handler_, false, false}; }, opts);
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { server_->Listen(std::move(done)); }));
  }
  ~Peer() {
    auto [ctx, cancel] = WithTimeout(Background(), 2s);
    testutil::AwaitDone([&](auto done) { server_->Shutdown(ctx, std::move(done)); });
    cancel();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  uint16_t Port() const { return server_->Port(); }
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::map<std::string, Handler> routes_;  // set before the first request

 private:
  Handler handler_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(HTTPClient, MethodsBodiesAndHeadersRoundTrip) {
  Peer peer;
  struct Case {
    std::string method, body;
  };
  // Transfers reuse their handles: a GET after the others carries nothing of theirs.
  for (const Case& c : {Case{"GET", ""}, Case{"POST", "{\"a\":1}"}, Case{"POST", ""}, Case{"PUT", "archive"},
                        Case{"DELETE", ""}, Case{"PATCH", "p"}, Case{"GET", ""}}) {
    SCOPED_TRACE(c.method);
    Outgoing req;
    req.method = c.method;
    req.url = peer.URL("/things");
    req.body = c.body;
    req.headers = {{"Content-Type", "application/json"}, {"X-Custom", "v1"}};
    auto r = fetch(Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("x-reply"), "yes");
    EXPECT_EQ(r->body, "echo " + c.method + " " + c.body);
    auto seen = peer.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.custom, "v1");
  }
  // A HEAD has no body, and the GET after it has its own.
  Outgoing head;
  head.method = "HEAD";
  head.url = peer.URL("/things");
  auto h = fetch(Background(), head);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->body, "");
  Outgoing get;
  get.url = peer.URL("/things");
  auto g = fetch(Background(), get);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->body, "echo GET ");
  EXPECT_EQ(peer.Requests().back().custom, "");
  // Any status is a reply, not an error.
  Outgoing missing;
  missing.url = peer.URL("/missing");
  auto r = fetch(Background(), missing);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
}

TEST(HTTPClient, HeldBodiesAreBoundedAndStreamedOnesPauseWithoutLoss) {
  Peer peer;
  std::string big;
  for (int i = 0; i < (2 << 20); ++i) big += static_cast<char>('0' + i % 10);
  peer.routes_["/big"] = [&](Request&, ResponseWriter& w) { w.Write(big); };

  Outgoing held;
  held.url = peer.URL("/big");
  held.max_reply_bytes = 1000;
  auto r = fetch(Background(), held);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body, big.substr(0, 1000));

  // Streamed: the consumer pauses after every piece and resumes from another thread.
  std::mutex mu;
  std::string got;
  int pauses = 0, heads = 0;
  std::shared_ptr<Transfer> xfer;
  std::promise<Result<Incoming>> done;
  Outgoing streamed;
  streamed.url = peer.URL("/big");
  streamed.on_head = [&](const Incoming& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
  };
  streamed.on_data = [&](std::string_view piece) {
    EXPECT_TRUE(loop::OnLoop());
    std::lock_guard l(mu);
    got.append(piece);
    ++pauses;
    std::thread([&] {
      std::this_thread::sleep_for(1ms);
      std::lock_guard l2(mu);
      xfer->Resume();
    }).detach();
    return false;
  };
  {
    std::lock_guard l(mu);
    xfer = Start(Background(), streamed, [&](Result<Incoming> res) { done.set_value(std::move(res)); });
  }
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto res = fut.get();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(heads, 1);
  std::lock_guard l(mu);
  EXPECT_GT(pauses, 1);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(HTTPClient, StreamedUploadsWithAndWithoutALength) {
  Peer peer;
  for (int64_t size : {int64_t{300000}, int64_t{-1}}) {
    SCOPED_TRACE(size);
    size_t offset = 0;
    const size_t total = 300000;
    Outgoing req;
    req.method = "PUT";
    req.url = peer.URL("/upload");
    req.body_size = size;
    req.body_source = [&](char* buf, size_t n) {
      size_t take = std::min(n, total - offset);
      for (size_t i = 0; i < take; ++i) buf[i] = static_cast<char>('a' + (offset + i) % 26);
      offset += take;
      return take;
    };
    auto r = fetch(Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto seen = peer.Requests().back();
    ASSERT_EQ(seen.body.size(), total);
    EXPECT_EQ(seen.body[total - 1], static_cast<char>('a' + (total - 1) % 26));
  }
}

TEST(HTTPClient, ContextsAndTimeLimitsEndTransfers) {
  Peer peer;
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseStream>> held;
  peer.routes_["/never"] = [&](Request&, ResponseWriter& w) {
    w.WriteHeader(200);
    w.Write("partial");
    w.Flush();
    std::lock_guard l(mu);
    held.push_back(w.Detach());
  };
  // Cancelled by its context.
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<Result<Incoming>> done;
  Outgoing req;
  req.url = peer.URL("/never");
  Start(ctx, req, [&](Result<Incoming> r) { done.set_value(std::move(r)); });
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard l(mu);
    return !held.empty();
  }, 10s));  // under way: the peer has sent part of its reply
  cancel();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().text();

  // The request's own limit, and a context deadline, both read as deadlines.
  Outgoing timed = req;
  timed.timeout = 200ms;
  auto t = fetch(Background(), timed);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(IsDeadlineExceeded(t.error())) << t.error().text();
  auto [dctx, dcancel] = WithTimeout(Background(), 200ms);
  auto d = fetch(dctx, req);
  dcancel();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(IsDeadlineExceeded(d.error())) << d.error().text();
  EXPECT_TRUE(testutil::Eventually([] { return ActiveTransfers() == 0; }, 10s));
  std::lock_guard l(mu);
  for (auto& s : held) s->End();
}

TEST(HTTPClient, RefusesOtherSchemesAndReportsTransportFailures) {
  Outgoing ftp;
  ftp.url = "ftp://127.0.0.1/file";
  auto r = fetch(Background(), ftp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unsupported protocol scheme \"ftp\"");
  for (const char* url : {"127.0.0.1/file", "://127.0.0.1/", "1http://127.0.0.1/"}) {
    Outgoing bare;
    bare.url = url;
    r = fetch(Background(), bare);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().text(), "unsupported protocol scheme \"\"") << url;
  }
  Outgoing upper;
  upper.url = "HTTP://127.0.0.1:1/";
  r = fetch(Background(), upper);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find("unsupported"), std::string::npos) << r.error().text();

  uint16_t port;
  {
    Peer gone;
    port = gone.Port();
  }
  Outgoing refused;
  refused.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  r = fetch(Background(), refused);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("connect"), std::string::npos) << r.error().text();
}

// Runs f with the variable set, restoring it after.
template <class F>
void withEnv(const char* name, const std::string& value, F f) {
  const char* old = std::getenv(name);
  std::string saved = old ? old : "";
  ::setenv(name, value.c_str(), 1);
  f();
  if (old) ::setenv(name, saved.c_str(), 1);
  else ::unsetenv(name);
}

TEST(HTTPClient, ProxyFromTheEnvironmentByTheAgentsRule) {
  Peer proxy;  // answers in the proxy's place: the request arrives in absolute form
  withEnv("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()), [&] {
    withEnv("NO_PROXY", "direct.invalid", [&] {
      Outgoing req;
      req.url = "http://api.invalid/v1/thing";
      auto r = fetch(Background(), req);
      ASSERT_TRUE(r.ok()) << r.error().text();
      auto seen = proxy.Requests().back();
      EXPECT_EQ(seen.path, "/v1/thing");
      EXPECT_EQ(seen.target_host, "api.invalid");

      // NO_PROXY names it: no proxy, so the name's own address (a refused loopback port here,
      // so that no name is looked up) is tried, and fails.
      size_t before = proxy.Requests().size();
      testutil::RefusedPort refused;
      Outgoing direct;
      direct.url = "http://direct.invalid/x";
      direct.connect_to = {"direct.invalid:80:127.0.0.1:" + std::to_string(refused.port())};
      direct.connect_timeout = 2s;
      EXPECT_FALSE(fetch(Background(), direct).ok());
      EXPECT_EQ(proxy.Requests().size(), before);
    });
  });
  // Lower-case http_proxy is libcurl's own habit; the agent's rule reads it too, but only when
  // the upper-case one is unset, and never for loopback destinations.
  Peer target;
  withEnv("http_proxy", "http://127.0.0.1:1", [&] {
    Outgoing req;
    req.url = target.URL("/here");
    auto r = fetch(Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
  });
}

TEST(HTTPClient, BindsToTheNamedDevice) {
  Peer peer;
  Outgoing lo;
  lo.url = peer.URL("/bound");
  lo.interface = "lo";
  auto r = fetch(Background(), lo);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);

  Outgoing none = lo;
  none.interface = "kavro-none0";
  r = fetch(Background(), none);
  ASSERT_FALSE(r.ok());
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Each request on a connection of its own: the descriptors libcurl closes are closed and leave
// the loop's watch list, so the numbers the next connections get are watched afresh.
TEST(HTTPClient, ConnectionsClosedAfterEachRequestLeaveNothingBehind) {
  Peer peer;
  Outgoing warm;
  warm.url = peer.URL("/warm");
  ASSERT_TRUE(fetch(Background(), warm).ok());
  size_t before = openDescriptors();
  for (int i = 0; i < 60; ++i) {
    Outgoing req;
    req.url = peer.URL("/n");
    req.headers = {{"Connection", "close"}};
    auto r = fetch(Background(), req);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
    EXPECT_EQ(r->body, "echo GET ");
  }
  EXPECT_LE(openDescriptors(), before + 2);
}

TEST(HTTPClient, ManyTransfersAtOnce) {
  Peer peer;
  constexpr int kN = 200;
  std::atomic<int> ok{0}, finished{0};
  std::promise<void> all;
  for (int i = 0; i < kN; ++i) {
    Outgoing req;
    req.method = "POST";
    req.url = peer.URL("/n");
    req.body = std::to_string(i);
    Start(Background(), req, [&, i](Result<Incoming> r) {
      if (r.ok() && r->body == "echo POST " + std::to_string(i)) ++ok;
      if (++finished == kN) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ok.load(), kN);
  // The burst's handles wait for the next requests, then go once it is quiet.
  size_t kept = SpareHandles();
  EXPECT_GT(kept, 1u);
  EXPECT_LE(kept, 16u);
  EXPECT_TRUE(testutil::Eventually([] { return SpareHandles() == 1u; }, 10s)) << SpareHandles();
}

}  // namespace
}  // namespace kavro::http
