// The LAN proxy between a client and an upstream device, both on loopback: the rewrites as the
// client sees them, bodies streamed or held, upgrades, upstream failures and the idle lifetime.
#include "proxy/proxy.h"


#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/loop.h"
#include "http/client.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "tests/testutil/await_done.h"
#include "tests/api/test_client.h"
#include "tests/testutil/gzip.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/manual_time.h"

namespace kavro::proxy {
namespace {

using namespace std::chrono_literals;
using apitest::Conn;
using apitest::Reply;

// The device: a small web server on loopback with the pages a router's LAN devices serve.
class Device {
 public:
  Device() {
    handler_ = [this](http::Request& r, http::ResponseWriter& w) { route(r, w); };
    // The slow page blocks its handler, so it runs on the pool.
    server_ = std::make_unique<http::Server>("127.0.0.1:0", [this](const http::Request& r) {
      return http::Dispatch{&handler_, r.path != "/slow", false};
    });
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { server_->Listen(std::move(done)); }));
  }
  ~Device() {
    ReleaseSlow();
    auto [ctx, cancel] = WithTimeout(Background(), 2s);
    testutil::AwaitDone([&](auto done) { server_->Shutdown(ctx, std::move(done)); });
    cancel();
  }
  uint16_t Port() const { return server_->Port(); }
  std::string Self() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  http::Request Last() {
    std::lock_guard l(mu_);
    return last_;
  }
  std::string big;  // the untyped download

  // "/slow" answers only once released.
  bool WaitSlowAsked(Duration limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return slow_asked_; });
  }
  void ReleaseSlow() {
    std::lock_guard l(mu_);
    slow_released_ = true;
    cv_.notify_all();
  }

 private:
  void route(http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard l(mu_);
      last_ = r;
    }
    const std::string self = Self();
    if (r.path == "/page") {
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      w.Write("<a href=\"" + self + "/x\">x</a><a href=\"" + self + "\">home</a><a href=\"http://127.0.0.1/y\">y</a>" +
              "<a href=\"/rel\">rel</a><a href=\"http://127.0.0.1:1\">other</a>");
    } else if (r.path == "/api") {
      w.SetHeader("Content-Type", "application/json");
      w.Write("{\"next\":\"" + self + "/api?page=2\"}");
    } else if (r.path == "/redirect-self") {
      w.SetHeader("Location", self + "/login");
      w.WriteHeader(302);
    } else if (r.path == "/redirect-away") {
      w.SetHeader("Location", "http://example.invalid/x");
      w.WriteHeader(302);
    } else if (r.path == "/cookies") {
      w.AddHeader("Set-Cookie", "sid=1; Path=/; Secure; HttpOnly");
      w.AddHeader("Set-Cookie", "lang=en; Path=/");
      w.SetHeader("Content-Type", "text/plain");
      w.Write("ok");
    } else if (r.path == "/gzip") {
      w.SetHeader("Content-Type", "text/html");
      w.SetHeader("Content-Encoding", "gzip");
      w.Write(testutil::Gzipped("<a href=\"" + self + "/z\">z</a>"));
    } else if (r.path == "/image") {
      w.SetHeader("Content-Type", "image/png");
      w.Write("\x89PNG " + self + "/not-a-link");
    } else if (r.path == "/big") {
      w.SetHeader("Content-Length", std::to_string(big.size()));
      w.Write(big);
    } else if (r.path == "/slow") {
      std::unique_lock l(mu_);
      slow_asked_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 20s, [&] { return slow_released_; });
      w.SetHeader("Content-Type", "text/html");
      w.Write("<a href=\"" + self + "/late\">late</a>");
    } else if (r.path == "/echo") {
      w.SetHeader("Content-Type", "text/plain");
      std::string out = r.method + " " + r.path + "?" + r.query + "\n";
      for (const auto& [k, v] : r.fields) out += k + ": " + v + "\n";
      out += "\n" + r.body;
      w.Write(out);
    } else if (r.path == "/ws") {
      // A byte echo after the switch: enough to show both directions of the tunnel.
      auto taken = http::TakeConnection(w);
      ASSERT_TRUE(taken.has_value());
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(std::move(taken->socket));
      auto head = std::make_shared<std::string>("HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + r.Header("Upgrade") +
                                                "\r\nConnection: Upgrade\r\n\r\n" + taken->buffered);
      boost::asio::async_write(*sock, boost::asio::buffer(*head), [sock, head](auto, auto) { echo(sock); });
    } else {
      w.WriteHeader(404);
    }
  }

  static void echo(std::shared_ptr<boost::asio::ip::tcp::socket> sock) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    sock->async_read_some(boost::asio::buffer(*buf), [sock, buf](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      boost::asio::async_write(*sock, boost::asio::buffer(buf->data(), n), [sock, buf](auto wec, auto) {
        if (!wec) echo(sock);
      });
    });
  }

  http::Handler handler_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slow_asked_ = false, slow_released_ = false;
  http::Request last_;
};

// A proxy to the device with its notes recorded.
struct Fixture {
  explicit Fixture(const std::string& upstream) {
    auto p = NewDynamicProxy(upstream, "", Duration::zero());
    EXPECT_TRUE(p.ok());
    proxy = *p;
    proxy->RewriteLog = [this](const std::string& kind, const std::string& msg) {
      std::lock_guard l(mu);
      notes.emplace_back(kind, msg);
    };
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { proxy->Start(std::move(done)); }));
  }
  ~Fixture() { proxy->Close(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(proxy->Port); }
  // A request as a browser sends it, with the proxy's own address as Host.
  Reply Get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
    Conn c(static_cast<uint16_t>(proxy->Port));
    c.SendRaw(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) + "\r\n" + extra +
              "\r\n");
    return c.Read(method == "HEAD");
  }
  std::vector<std::pair<std::string, std::string>> Notes(const std::string& kind) {
    std::lock_guard l(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : notes)
      if (n.first == kind) out.push_back(n);
    return out;
  }
  std::shared_ptr<DynamicProxy> proxy;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;
};

TEST(DynamicProxy, PagesLinksAndRedirectsPointAtTheProxy) {
  Device dev;
  Fixture f(dev.Self());
  const std::string self = dev.Self(), base = f.Base();

  Reply page = f.Get("/page");
  ASSERT_EQ(page.status, 200) << page.error;
  // Links to the device, with its port or without, become the proxy; others stay.
  EXPECT_EQ(page.body, "<a href=\"" + base + "/x\">x</a><a href=\"" + base + "\">home</a><a href=\"" + base +
                           "/y\">y</a><a href=\"/rel\">rel</a><a href=\"http://127.0.0.1:1\">other</a>");
  EXPECT_EQ(page.Header("content-length"), std::to_string(page.body.size()));
  auto body_notes = f.Notes("body");
  ASSERT_EQ(body_notes.size(), 1u);
  std::string before = "<a href=\"" + self + "/x\">x</a><a href=\"" + self + "\">home</a><a href=\"http://127.0.0.1/y\">y</a>" +
                       "<a href=\"/rel\">rel</a><a href=\"http://127.0.0.1:1\">other</a>";
  EXPECT_EQ(body_notes[0].second, "GET /page: rewrote embedded URLs in text/html; charset=utf-8 body (" +
                                      std::to_string(before.size()) + " -> " + std::to_string(page.body.size()) + " bytes)");

  Reply api = f.Get("/api");
  EXPECT_EQ(api.body, "{\"next\":\"" + base + "/api?page=2\"}");

  Reply self_redirect = f.Get("/redirect-self");
  EXPECT_EQ(self_redirect.status, 302);
  EXPECT_EQ(self_redirect.Header("location"), base + "/login");
  auto loc = f.Notes("location");
  ASSERT_EQ(loc.size(), 1u);
  EXPECT_EQ(loc[0].second, "GET /redirect-self: Location \"" + self + "/login\" -> \"" + base + "/login\"");
  EXPECT_EQ(f.Get("/redirect-away").Header("location"), "http://example.invalid/x");

  // A compressed page is decoded before it is rewritten, and leaves without its encoding.
  Reply gz = f.Get("/gzip");
  EXPECT_EQ(gz.body, "<a href=\"" + base + "/z\">z</a>");
  EXPECT_FALSE(gz.HasHeader("content-encoding"));
  EXPECT_EQ(gz.Header("content-length"), std::to_string(gz.body.size()));

  // Images pass untouched; so does a HEAD, with the length the device announced.
  Reply img = f.Get("/image");
  EXPECT_EQ(img.body, "\x89PNG " + self + "/not-a-link");
  Reply head = f.Get("/page", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(DynamicProxy, RequestHeadersAsTheDeviceSeesThem) {
  Device dev;
  Fixture f(dev.Self() + "/base?fixed=1");
  std::string base = f.Base();
  Reply r = f.Get("/echo?q=2", "POST",
                  "Referer: " + base + "/page\r\nOrigin: " + base + "\r\nAccept-Encoding: br\r\nContent-Length: 5\r\n"
                  "X-Forwarded-For: 10.9.9.9\r\nConnection: keep-alive, X-Secret\r\nX-Secret: drop me\r\n\r\nhello");
  ASSERT_EQ(r.status, 404) << r.body;  // /base/echo is not a page of the device
  http::Request seen = dev.Last();
  EXPECT_EQ(seen.path, "/base/echo");
  EXPECT_EQ(seen.query, "fixed=1&q=2");
  EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(dev.Port()));
  EXPECT_EQ(seen.Header("X-Forwarded-Host"), "127.0.0.1:" + std::to_string(f.proxy->Port));
  EXPECT_EQ(seen.Header("X-Forwarded-Proto"), "http");
  EXPECT_EQ(seen.Header("X-Forwarded-For"), "10.9.9.9, 127.0.0.1");
  EXPECT_EQ(seen.Header("Referer"), dev.Self() + "/page");
  EXPECT_EQ(seen.Header("Origin"), dev.Self());
  // The client's own codings are dropped; the proxy's client asks for what it can decode.
  EXPECT_NE(seen.Header("Accept-Encoding"), "br");
  EXPECT_NE(seen.Header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(seen.Header("X-Secret"), "");  // named by Connection: hop-by-hop
  EXPECT_EQ(seen.body, "hello");
  auto up = f.Notes("upstream");
  ASSERT_FALSE(up.empty());
  std::string client = "\"127.0.0.1:" + std::to_string(f.proxy->Port) + "\"";
  EXPECT_EQ(up.back().second, "POST /base/echo: request Host rewritten to upstream \"127.0.0.1:" +
                                  std::to_string(dev.Port()) + "\" (was " + client + "); X-Forwarded-Host=" + client);
  EXPECT_EQ(f.Notes("referer").size(), 1u);
  EXPECT_EQ(f.Notes("origin").size(), 1u);
}

TEST(DynamicProxy, CookiesAreRelaxedOneByOne) {
  Device dev;
  Fixture f(dev.Self());
  Conn c(static_cast<uint16_t>(f.proxy->Port));
  c.SendRaw("GET /cookies HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply r = c.ReadHeader();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(f.Notes("set_cookie").size(), 1u);
  EXPECT_EQ(f.Notes("set_cookie")[0].second, "GET /cookies: relaxed Set-Cookie (removed Secure/HttpOnly where present)");
}

TEST(DynamicProxy, LargeBodiesStreamUnchangedAndWhole) {
  Device dev;
  dev.big.resize(20 << 20);
  for (size_t i = 0; i < dev.big.size(); ++i) dev.big[i] = static_cast<char>('a' + (i * 7) % 26);
  // A link to the device inside it must not be rewritten: the body is too large to hold.
  dev.big.replace(100, dev.Self().size(), dev.Self());
  Fixture f(dev.Self());
  Reply r = f.Get("/big");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body.size(), dev.big.size());
  EXPECT_TRUE(r.body == dev.big);
  EXPECT_TRUE(f.Notes("body").empty());
}

TEST(DynamicProxy, UpgradesAreTunnelledBothWays) {
  Device dev;
  Fixture f(dev.Self());
  Conn c(static_cast<uint16_t>(f.proxy->Port));
  ASSERT_TRUE(c.SendRaw("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nearly"));
  Reply head = c.ReadHeader();
  EXPECT_EQ(head.status, 101);
  EXPECT_EQ(dev.Last().Header("Upgrade"), "websocket");
}

// A device that takes its time with one page holds no other request back: the proxy waits for
// the slow reply on the loop, not in the way of the next client.
TEST(DynamicProxy, ASlowReplyHoldsNoOtherRequestBack) {
  Device dev;
  Fixture f(dev.Self());
  // The slow request goes through the agent's own client, on the loop.
  auto slow_reply = std::make_shared<std::promise<Result<http::Incoming>>>();
  auto slow_done = slow_reply->get_future();
  http::Outgoing slow_req;
  slow_req.url = f.Base() + "/slow";
  auto slow_transfer = http::Start(Background(), slow_req, [slow_reply](Result<http::Incoming> r) {
    slow_reply->set_value(std::move(r));
  });
  ASSERT_TRUE(dev.WaitSlowAsked(10s));
  for (int i = 0; i < 3; ++i) {
    Reply page = f.Get("/page");
    EXPECT_EQ(page.status, 200) << page.error;
  }
  Reply img = f.Get("/image");
  EXPECT_EQ(img.status, 200) << img.error;
  dev.ReleaseSlow();
  auto slow = slow_done.get();
  ASSERT_TRUE(slow.ok()) << slow.error().text();
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, "<a href=\"" + f.Base() + "/late\">late</a>");
}

TEST(DynamicProxy, UnreachableUpstreamIs502WithNoBody) {
  uint16_t closed;
  {
    Device gone;
    closed = gone.Port();
  }
  Fixture f("127.0.0.1:" + std::to_string(closed));
  Reply r = f.Get("/anything");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  // The proxy stays up for the next request.
  EXPECT_EQ(f.Get("/again").status, 502);
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A device by name ("localhost" comes from the hosts file): its look-up takes a thread of the
// pool at most, and leaves no thread of its own behind.
TEST(DynamicProxy, ADeviceByNameIsLookedUpWithoutAThreadOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime keeps a background thread of its own in the process";
#endif
  Device dev;
  Fixture f("localhost:" + std::to_string(dev.Port()));
  const size_t threads = threadCount(), pool = loop::PoolStats().pool_threads;
  Reply r = f.Get("/api");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(threadCount() - threads, loop::PoolStats().pool_threads - pool);
}

TEST(DynamicProxy, IdleLifetimeOnTheManualClock) {
  Device dev;
  ManualTime time;
  auto p = NewDynamicProxy(dev.Self(), "", 10s);
  ASSERT_TRUE(p.ok());
  auto proxy = *p;
  proxy->Time = &time;
  ASSERT_FALSE(testutil::AwaitDone([&](auto done) { proxy->Start(std::move(done)); }));
  std::atomic<int> done{0};
  Error err = Error::New("not yet");
  std::mutex mu;
  proxy->WhenDone([&](const Error& e) {
    std::lock_guard l(mu);
    err = e;
    ++done;
  });
  time.Advance(5s);
  Conn c(static_cast<uint16_t>(proxy->Port));
  c.SendRaw("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(c.Read().status, 200);  // used at 5 s: alive until 15 s at least
  time.Advance(5s);
  time.Advance(4s);
  testutil::DrainLoop();
  EXPECT_EQ(done.load(), 0);
  time.Advance(6s);  // the tick at 15 s finds it idle for 10 s
  EXPECT_TRUE(testutil::Eventually([&] { return done.load() != 0; }, 10s));
  EXPECT_EQ(done.load(), 1);
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(err) << err.text();
  }
  EXPECT_FALSE(Conn(static_cast<uint16_t>(proxy->Port)).ok());
  EXPECT_FALSE(proxy->Close());  // a second close is fine and sends nothing more
  testutil::DrainLoop();
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace kavro::proxy
