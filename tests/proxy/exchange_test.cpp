// The proxy's exchange with the upstream, against a device that speaks HTTP byte by byte as the
// test scripts it: replies that break mid-way, kept connections reused and closed under the
// proxy, and clients that leave while the device is silent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "proxy/proxy.h"
#include "proxy/upstream.h"
#include "core/loop.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/loopback.h"
#include "tests/testutil/gzip.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/await_done.h"
#include "tests/testutil/manual_time.h"

namespace kavro::proxy {
namespace {

using namespace std::chrono_literals;

// Reads up to the end of a request head (bodies are not sent by these tests unless said).
std::string readHead(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// True once the peer has closed fd (within limit).
bool closedWithin(int fd, Duration limit) {
  auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Reads a request head from fd until the peer closes or limit passes: the head, or what came
// before the close ("" when nothing did).
std::string headWithin(int fd, Duration limit) {
  auto until = Clock::now() + limit;
  std::string got;
  char buf[4096];
  while (Clock::now() < until && got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A device on loopback: each accepted connection runs script(fd, index) on the device's thread.
class ScriptedDevice {
 public:
  using Script = std::function<void(int fd, int index)>;
  explicit ScriptedDevice(Script script) : script_(std::move(script)) {
    fd_ = testutil::ListenLoopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedDevice() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string Self() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int index = accepted_++;
      conns_.emplace_back([this, c, index] {
        script_(c, index);
        ::close(c);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A client connection that reads raw bytes.
class RawClient {
 public:
  // rcvbuf: a receive buffer that small (a client that reads little), 0: the system's.
  explicit RawClient(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  bool ok() const { return ok_; }
  void Send(const std::string& s) { sendAll(fd_, s); }
  // Everything until the proxy closes the connection; closed tells whether it did within limit.
  std::string ReadToClose(Duration limit, bool& closed) {
    std::string got;
    auto until = Clock::now() + limit;
    char buf[16384];
    closed = false;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Reads until want has arrived (true) or limit passes.
  bool ReadUntil(const std::string& want, Duration limit) {
    std::string got;
    auto until = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < until && got.find(want) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::shared_ptr<DynamicProxy> startProxy(const std::string& upstream) {
  auto p = NewDynamicProxy(upstream, "", Duration::zero());
  EXPECT_TRUE(p.ok());
  EXPECT_FALSE(testutil::AwaitDone([&](auto done) { (*p)->Start(std::move(done)); }));
  return *p;
}

// A reply that the device breaks off mid-way reaches the client broken: the connection ends at
// once (not at the idle close), without the last chunk and without a length for what arrived.
TEST(ProxyExchange, ABrokenReplyNeverLooksWhole) {
  const std::string zipped = testutil::Gzipped(std::string(200000, 'z'));
  struct Case {
    const char* name;
    std::string reply;     // what the device sends before it closes
    std::string expect;    // what the client must find in what it gets
    std::string forbid;    // what would make the reply look whole
  };
  const std::vector<Case> cases = {
      {"streamed with a length", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n\r\nhello",
       "Content-Length: 100\r\n", "Transfer-Encoding"},
      {"held page with a length", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\nhello",
       "Content-Length: 100\r\n", "Content-Length: 5\r\n"},
      {"held untyped chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "hello", "0\r\n\r\n"},
      {"streamed chunked body", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "hello", "0\r\n\r\n"},
      {"compressed body cut short",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             std::string half = zipped.substr(0, zipped.size() / 2);
             char hex[16];
             std::snprintf(hex, sizeof hex, "%zx", half.size());
             return std::string(hex) + "\r\n" + half + "\r\n";
           }(),
       "zzzz", "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice dev([&](int fd, int) {
      readHead(fd);
      sendAll(fd, c.reply);
      ::shutdown(fd, SHUT_WR);
      closedWithin(fd, 2s);
    });
    auto proxy = startProxy(dev.Self());
    RawClient client(proxy->Port);
    ASSERT_TRUE(client.ok());
    client.Send("GET /x HTTP/1.1\r\nHost: p\r\n\r\n");
    bool closed = false;
    std::string got = client.ReadToClose(10s, closed);
    std::string shown = got.substr(0, 200);
    EXPECT_TRUE(closed) << "the client was left waiting: " << shown;
    EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << shown;
    EXPECT_NE(got.find(c.expect), std::string::npos) << shown;
    EXPECT_EQ(got.find(c.forbid), std::string::npos) << shown;
    proxy->Close();
  }
}

// A body of bytes that all differ from their neighbours: a piece lost, doubled or moved shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 251);
  return s;
}

std::string hexSize(size_t n) {
  char hex[20];
  std::snprintf(hex, sizeof hex, "%zx", n);
  return hex;
}

// The body of a chunked reply; nullopt when its framing is broken or it has no last chunk.
std::optional<std::string> dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t n = 0;
    try {
      n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    in.remove_prefix(eol + 2);
    if (n == 0) return in == "\r\n" ? std::optional<std::string>(out) : std::nullopt;
    if (in.size() < n + 2 || in.substr(n, 2) != "\r\n") return std::nullopt;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// The body comes through whole and in order however the device splits it: chunk heads (with
// extensions) and trailers cut across reads, bodies that run to the connection's end, long
// bodies in odd pieces, compressed bodies decoded on the way, and bodies held for rewriting.
TEST(ProxyExchange, BodiesPassWholeHoweverTheDeviceSplitsThem) {
  const std::string big = patterned(300000);
  std::string self;  // the device's address, for links in the held body
  struct Case {
    const char* name;
    std::function<std::string()> wire;  // the reply as the device sends it
    size_t fine;                        // its first bytes go in pieces of 3, slowly
    std::function<std::string()> want;  // the body the client must get
  };
  auto chunked = [&](const std::string& type, const std::string& body) {
    std::string w = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    w += "4;name=value\r\n" + body.substr(0, 4) + "\r\n";
    w += "1\r\n" + body.substr(4, 1) + "\r\n";
    w += hexSize(body.size() - 5) + "\r\n" + body.substr(5) + "\r\n";
    return w + "0\r\nX-Checksum: 1\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"streamed chunked body", [&] { return chunked("image/png", big); }, 120, [&] { return big; }},
      {"streamed to the connection's end",
       [&] { return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" + big; }, 90,
       [&] { return big; }},
      {"streamed with a length",
       [&] {
         return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(big.size()) +
                "\r\n\r\n" + big;
       },
       90, [&] { return big; }},
      {"compressed, decoded on the way",
       [&] {
         std::string z = testutil::Gzipped(big);
         return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Encoding: gzip\r\nContent-Length: " +
                std::to_string(z.size()) + "\r\n\r\n" + z;
       },
       120, [&] { return big; }},
      {"held chunked page",
       [&] { return chunked("text/html", "<a href=\"http://" + self + "/x\">" + big); }, 120,
       [&] { return "<a href=\"http://127.0.0.1:PORT/x\">" + big; }},
  };
  for (const auto& c : cases) for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(std::string(c.name) + ", HTTP/" + version);
    ScriptedDevice dev([&](int fd, int) {
      readHead(fd);
      std::string w = c.wire();
      size_t i = 0;
      for (; i < c.fine && i < w.size(); i += 3) {
        sendAll(fd, w.substr(i, 3));
        std::this_thread::sleep_for(1ms);  // so the kernel hands the proxy each piece on its own
      }
      // The rest in pieces of odd sizes.
      for (size_t n = 1000; i < w.size(); i += n, n = n * 3 % 65521 + 1) sendAll(fd, w.substr(i, n));
      ::shutdown(fd, SHUT_WR);
      closedWithin(fd, 5s);
    });
    self = dev.Self();
    auto proxy = startProxy(self);
    RawClient client(proxy->Port);
    ASSERT_TRUE(client.ok());
    // HTTP/1.0: the reply ends with the connection, its body exactly what the proxy passes on;
    // HTTP/1.1: a streamed body comes in chunks of the proxy's own.
    client.Send(std::string("GET /x HTTP/") + version + "\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) +
                "\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string got = client.ReadToClose(20s, closed);
    EXPECT_TRUE(closed);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.compare(0, 12, std::string("HTTP/") + version + " 200"), 0) << got.substr(0, 200);
    std::string want = c.want();
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(proxy->Port));
    std::string body = got.substr(end + 4);
    if (got.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos) {
      auto whole = dechunk(body);
      ASSERT_TRUE(whole) << "broken chunks";
      body = *whole;
    }
    EXPECT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want) << "the body differs from byte " << [&] {
      size_t i = 0;
      while (i < body.size() && i < want.size() && body[i] == want[i]) ++i;
      return i;
    }();
    proxy->Close();
  }
}

// A large compressed body held for rewriting is decoded a piece per turn of the loop: others
// on the loop (the API's /health among them) get their turns while it is, and see the held
// body grow step by step rather than all at once.
TEST(ProxyExchange, DecodingAHeldBodyLeavesTheLoopToOthers) {
  std::string self;
  std::string page;
  ScriptedDevice dev([&](int fd, int) {
    readHead(fd);
    std::string z = testutil::Gzipped(page);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(z.size()) + "\r\n\r\n" + z);
    closedWithin(fd, 10s);
  });
  self = dev.Self();
  // Alike lines: compressed, the whole body comes in the device's first few packets. A link now
  // and then: the turns taken while decoding are what counts here, and under ThreadSanitizer
  // each search for the next link checks all the text after it (its memmem), which for a link
  // per line of 6 MB takes hours.
  for (size_t line = 0; page.size() < (6u << 20); ++line) {
    page += line % 1000 == 0 ? "<a href=\"http://" + self + "/item\">item</a>\n" : "<p>lorem ipsum dolor sit amet</p>\n";
  }
  auto proxy = startProxy(self);
  // A task that takes a turn of the loop after every other, noting what the proxy holds.
  std::mutex mu;
  std::vector<size_t> seen;
  std::atomic<bool> stop{false};
  std::function<void()> tick = [&] {
    {
      std::lock_guard l(mu);
      size_t held = HeldBodyBytes();
      if (held != 0 && (seen.empty() || seen.back() != held)) seen.push_back(held);
    }
    if (!stop) loop::Post(tick);
  };
  loop::Post(tick);
  RawClient client(proxy->Port);
  client.Send("GET /x HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) + "\r\n\r\n");
  bool closed = false;
  std::string got = client.ReadToClose(60s, closed);
  stop = true;
  testutil::DrainLoop();
  EXPECT_TRUE(closed);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  std::string want = ReplaceURLs(page, proxy->TargetURL, "http://127.0.0.1:" + std::to_string(proxy->Port), proxy->Port);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << got.substr(0, end);
  EXPECT_TRUE(got.compare(end + 4, std::string::npos, want) == 0);
  std::lock_guard l(mu);
  // The held room doubles as the body grows: each size it took is seen by a turn of its own.
  EXPECT_GE(seen.size(), 5u);
  proxy->Close();
}

// A kept connection carries the next request; one the device closes as the next request arrives
// is replaced once by a fresh connection for a request that may be repeated, but a request whose
// body already went up is not sent twice.
TEST(ProxyExchange, KeptConnectionsAreReusedAndRetriedOnceWhenClosedUnderneath) {
  std::atomic<int> served{0};
  ScriptedDevice dev([&](int fd, int index) {
    // The first connection answers two requests, then takes a third and closes without a word.
    int answers = index == 0 ? 2 : 100;
    for (int i = 0; i < answers; ++i) {
      std::string head = readHead(fd);
      if (head.empty()) return;
      if (head.find("Content-Length: 4") != std::string::npos) {
        char b[4];
        ::recv(fd, b, 4, MSG_WAITALL);
      }
      ++served;
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
    }
    readHead(fd);
  });
  auto proxy = startProxy(dev.Self());
  auto get = [&](const std::string& req) {
    RawClient c(proxy->Port);
    c.Send(req);
    bool closed = false;
    std::string got = c.ReadToClose(3s, closed);
    return got;
  };
  const std::string get_req = "GET /a HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n";
  EXPECT_NE(get(get_req).find("\r\n\r\nok"), std::string::npos);
  EXPECT_NE(get(get_req).find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(dev.Accepted(), 1);  // both on one upstream connection
  // The third request meets the closing connection and is retried on a new one.
  std::string third = get(get_req);
  EXPECT_NE(third.find("HTTP/1.1 200"), std::string::npos) << third;
  EXPECT_EQ(dev.Accepted(), 2);
  EXPECT_EQ(served.load(), 3);
  proxy->Close();
}

// Kept connections keep their room for reading replies only while they are among the few the
// next requests take first: a pool full of quiet connections holds a bounded amount of memory,
// and taking and keeping one by one (as a busy proxy does) does not give room back each time.
TEST(ProxyExchange, KeptConnectionsHoldABoundedRoomForReading) {
  constexpr size_t kRoom = 64 << 10;
  testutil::RunOnLoop([&] {
    ConnPool pool;
    auto fresh = [&] {
      auto c = std::make_unique<UpstreamConn>();
      c->buf.reserve(kRoom);
      return c;
    };
    for (int i = 0; i < 40; ++i) pool.Put(i % 2 ? "a:80" : "b:80", fresh());
    EXPECT_EQ(pool.Idle(), 40u);
    EXPECT_LE(pool.Room(), ConnPool::kKeepRoom * kRoom);
    EXPECT_GE(pool.Room(), ConnPool::kKeepRoom * kRoom / 2);
    // The last kept (the next taken) still has its room.
    pool.Put("a:80", fresh());
    EXPECT_LE(pool.Room(), ConnPool::kKeepRoom * kRoom);
    pool.Clear();
    EXPECT_EQ(pool.Room(), 0u);
  });
}

TEST(ProxyExchange, ARequestWithABodyIsNotSentTwice) {
  std::atomic<int> bodies{0};
  ScriptedDevice dev([&](int fd, int index) {
    std::string head = readHead(fd);
    if (index == 0) {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      head = readHead(fd);  // the POST on the kept connection: dropped unanswered
      return;
    }
    ++bodies;
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto proxy = startProxy(dev.Self());
  {
    RawClient c(proxy->Port);
    c.Send("GET /a HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_NE(c.ReadToClose(3s, closed).find("200"), std::string::npos);
  }
  RawClient c(proxy->Port);
  c.Send("POST /a HTTP/1.1\r\nHost: p\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  bool closed = false;
  std::string got = c.ReadToClose(3s, closed);
  EXPECT_NE(got.find("HTTP/1.1 502"), std::string::npos) << got;
  EXPECT_EQ(bodies.load(), 0);
  EXPECT_EQ(dev.Accepted(), 1);
  proxy->Close();
}

// A client that goes away while the device has not answered ends the exchange: the device's
// connection closes at once instead of waiting for an answer nobody reads.
TEST(ProxyExchange, AClientThatLeavesClosesTheUpstreamConnection) {
  std::atomic<int> seen_close{0};
  ScriptedDevice dev([&](int fd, int) {
    readHead(fd);
    if (closedWithin(fd, 10s)) ++seen_close;
  });
  auto proxy = startProxy(dev.Self());
  for (int i = 0; i < 5; ++i) {
    RawClient c(proxy->Port);
    c.Send("GET /never HTTP/1.1\r\nHost: p\r\n\r\n");
    testutil::Eventually([&] { return dev.Accepted() > i; }, 1s);
    c.Close();
  }
  EXPECT_TRUE(testutil::Eventually([&] { return seen_close.load() == 5; }, 4s)) << seen_close.load();
  proxy->Close();
}

// Closing the proxy ends exchanges still waiting for the device, and its kept connections.
TEST(ProxyExchange, ClosingTheProxyEndsItsUpstreamConnections) {
  std::atomic<int> seen_close{0};
  std::atomic<int> seen_waiting{0};
  ScriptedDevice* device = nullptr;
  ScriptedDevice dev([&](int fd, int) {
    // Two requests at once take two connections; both are answered and kept. The next request
    // finds one of them and is left waiting.
    readHead(fd);
    testutil::Eventually([&] { return device->Accepted() >= 2; }, 2s);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (headWithin(fd, 10s).find("GET /never") != std::string::npos) ++seen_waiting;
    if (closedWithin(fd, 10s)) ++seen_close;
  });
  device = &dev;
  auto proxy = startProxy(dev.Self());
  auto fetch = [&] {
    RawClient c(proxy->Port);
    c.Send("GET /a HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
    bool closed = false;
    return c.ReadToClose(3s, closed);
  };
  std::string a, b;
  std::thread other([&] { b = fetch(); });
  a = fetch();
  other.join();
  EXPECT_NE(a.find("\r\n\r\nok"), std::string::npos);
  EXPECT_NE(b.find("\r\n\r\nok"), std::string::npos);
  ASSERT_EQ(dev.Accepted(), 2);
  RawClient waiting(proxy->Port);
  waiting.Send("GET /never HTTP/1.1\r\nHost: p\r\n\r\n");
  ASSERT_TRUE(testutil::Eventually([&] { return seen_waiting.load() == 1; }, 3s));
  EXPECT_EQ(dev.Accepted(), 2);  // on a kept connection
  EXPECT_EQ(seen_close.load(), 0);
  proxy->Close();
  EXPECT_TRUE(testutil::Eventually([&] { return seen_close.load() == 2; }, 4s)) << seen_close.load();
  bool closed = false;
  waiting.ReadToClose(3s, closed);
  EXPECT_TRUE(closed);
}

// An upgraded connection is relayed both ways until the proxy closes, which ends it on both
// sides.
TEST(ProxyExchange, ClosingTheProxyEndsItsTunnels) {
  std::atomic<int> seen_close{0};
  ScriptedDevice dev([&](int fd, int) {
    std::string head = readHead(fd);
    if (head.find("Upgrade: websocket") == std::string::npos) return;
    sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) sendAll(fd, "echo:" + std::string(buf, static_cast<size_t>(n)));
    if (closedWithin(fd, 10s)) ++seen_close;
  });
  auto proxy = startProxy(dev.Self());
  RawClient c(proxy->Port);
  c.Send("GET /ws HTTP/1.1\r\nHost: p\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // As a client does: its own bytes once the switch is answered, and the echo before the close.
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 101", 5s));
  c.Send("ping");
  EXPECT_TRUE(c.ReadUntil("echo:ping", 5s));
  proxy->Close();
  bool closed = false;
  c.ReadToClose(5s, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(testutil::Eventually([&] { return seen_close.load() == 1; }, 3s)) << seen_close.load();
}

// The proxy's port needs no token: one proxy serves a bounded number of client connections at
// once, and a connection past the bound is closed at once; a place freed is taken again.
TEST(ProxyExchange, EachProxyServesABoundedNumberOfConnections) {
  ScriptedDevice dev([](int fd, int) {
    while (!readHead(fd).empty()) sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto proxy = startProxy(dev.Self());
  const std::string req = "GET /a HTTP/1.1\r\nHost: p\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<RawClient>(proxy->Port));
    held.back()->Send(req);
    ASSERT_TRUE(held.back()->ReadUntil("\r\n\r\nok", 5s)) << "connection " << i;
  }
  RawClient extra(proxy->Port);
  extra.Send(req);
  bool closed = false;
  EXPECT_EQ(extra.ReadToClose(5s, closed), "");
  EXPECT_TRUE(closed);
  held.front()->Close();
  // The place is free once the proxy has seen the close: a new connection is served then.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        RawClient again(proxy->Port);
        again.Send(req);
        return again.ReadUntil("\r\n\r\nok", 1s);
      },
      10s, 20ms));
  // Those already served keep their place.
  held.back()->Send(req);
  EXPECT_TRUE(held.back()->ReadUntil("\r\n\r\nok", 5s));
  proxy->Close();
}

// Bodies held for rewriting share one budget across requests: while one request holds nearly
// all of it, another body to rewrite streams on unchanged; once the first is done, it is whole
// and rewritten.
TEST(ProxyExchange, HeldBodiesShareOneBudget) {
  const size_t first_part = (8u << 20) - 1;
  std::atomic<bool> second_done{false};
  std::string self;
  ScriptedDevice dev([&](int fd, int index) {
    readHead(fd);
    if (index == 0) {
      std::string body = "http://" + self + "/x " + std::string(first_part - self.size() - 10, 'a');
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body);
      testutil::Eventually([&] { return second_done.load(); }, 10s, 10ms);
      sendAll(fd, "b");
    } else {
      std::string body = "http://" + self + "/y " + std::string(2u << 20, 'c');
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    readHead(fd);
  });
  self = dev.Self();
  auto proxy = startProxy(self);
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy->Port);
  std::string first;
  std::thread t([&] {
    RawClient c(proxy->Port);
    c.Send("GET /first HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) + "\r\nConnection: close\r\n\r\n");
    bool closed = false;
    first = c.ReadToClose(20s, closed);
  });
  // The first body is held: the budget has no room for the second.
  EXPECT_TRUE(testutil::Eventually([&] { return HeldBodyBytes() >= first_part; }, 20s)) << HeldBodyBytes();
  RawClient c(proxy->Port);
  c.Send("GET /second HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) + "\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string second = c.ReadToClose(10s, closed);
  second_done = true;
  t.join();
  EXPECT_NE(second.find("\r\n\r\nhttp://" + self + "/y "), std::string::npos) << second.substr(0, 300);
  EXPECT_EQ(second.size() - second.find("\r\n\r\n") - 4, (2u << 20) + self.size() + 10);
  EXPECT_NE(first.find("\r\n\r\n" + base + "/x "), std::string::npos) << first.substr(0, 300);
  EXPECT_EQ(first.back(), 'b');
  proxy->Close();
}

// Held bodies that grow take no more room than the budget has left: a body that grows beside
// another is given just that room, not the double of what it had.
TEST(ProxyExchange, AGrowingHeldBodyStaysWithinTheBudget) {
  const size_t small = (3u << 20) / 2, large = (11u << 20) / 2;
  std::atomic<bool> finish{false};
  ScriptedDevice dev([&](int fd, int) {
    std::string head = readHead(fd);
    size_t n = head.find("GET /small") == 0 ? small : large;
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(n + 1) + "\r\n\r\n" +
                    std::string(n, 'a'));
    testutil::Eventually([&] { return finish.load(); }, 20s, 10ms);
    sendAll(fd, "b");
    readHead(fd);
  });
  auto proxy = startProxy(dev.Self());
  auto fetch = [&](const std::string& path, std::string& got) {
    return std::thread([&, path] {
      RawClient c(proxy->Port);
      c.Send("GET " + path + " HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
      bool closed = false;
      got = c.ReadToClose(20s, closed);
    });
  };
  std::string a, b;
  auto ta = fetch("/small", a);
  ASSERT_TRUE(testutil::Eventually([&] { return HeldBodyBytes() >= small; }, 10s));
  auto tb = fetch("/large", b);
  bool held = testutil::Eventually([&] { return HeldBodyBytes() >= small + large; }, 10s);
  size_t bytes = HeldBodyBytes();
  finish = true;
  ta.join();
  tb.join();
  EXPECT_TRUE(held);
  EXPECT_LE(bytes, kMaxRewriteBytes);
  EXPECT_NE(a.find("Content-Length: " + std::to_string(small + 1) + "\r\n"), std::string::npos) << a.substr(0, 200);
  EXPECT_NE(b.find("Content-Length: " + std::to_string(large + 1) + "\r\n"), std::string::npos) << b.substr(0, 200);
  proxy->Close();
}

// A held body grows towards the length the device announced and no further: room past its end
// would cost the budget (and so other pages their rewrite) and hold nothing.
TEST(ProxyExchange, AHeldBodyTakesNoRoomPastItsAnnouncedLength) {
  const size_t n = 3u << 20;
  std::atomic<bool> finish{false};
  ScriptedDevice dev([&](int fd, int) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(n + 1) + "\r\n\r\n" +
                    std::string(n, 'a'));
    testutil::Eventually([&] { return finish.load(); }, 20s, 10ms);
    sendAll(fd, "b");
    readHead(fd);
  });
  auto proxy = startProxy(dev.Self());
  std::string got;
  std::thread t([&] {
    RawClient c(proxy->Port);
    c.Send("GET /page HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
    bool closed = false;
    got = c.ReadToClose(20s, closed);
  });
  bool held = testutil::Eventually([&] { return HeldBodyBytes() >= n; }, 10s);
  size_t bytes = HeldBodyBytes();
  finish = true;
  t.join();
  EXPECT_TRUE(held);
  EXPECT_LE(bytes, n + 1);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(n + 1) + "\r\n"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.back(), 'b');
  proxy->Close();
}

// A held body handed to a client that does not read stays counted against the budget until it
// has gone out: meanwhile another body to rewrite streams on unchanged; once that client has
// left, bodies are rewritten again.
TEST(ProxyExchange, ABodyAClientDoesNotReadKeepsItsShareOfTheBudget) {
  testutil::LogCapture log;
  std::string self;
  ScriptedDevice dev([&](int fd, int index) {
    readHead(fd);
    if (index == 0) {
      std::string body(9u << 20, 'a');
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
      closedWithin(fd, 20s);
      return;
    }
    // More than the room the first body leaves (less than a piece of it).
    std::string body = "http://" + self + "/y " + std::string(64u << 10, 'c');
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  self = dev.Self();
  auto proxy = startProxy(self);
  const std::string req = "GET /page HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) + "\r\nConnection: close\r\n\r\n";
  const std::string rewritten = "\r\n\r\nhttp://127.0.0.1:" + std::to_string(proxy->Port) + "/y ";
  auto fetch = [&] {
    RawClient c(proxy->Port);
    c.Send(req);
    bool closed = false;
    return c.ReadToClose(5s, closed);
  };
  auto stalled = std::make_unique<RawClient>(proxy->Port, 4096);
  stalled->Send("GET /big HTTP/1.1\r\nHost: p\r\n\r\n");
  const char* too_large = "kproxy body too large to rewrite";
  ASSERT_TRUE(testutil::Eventually([&] { return log.Count({too_large}) == 1; }, 10s));
  std::string second = fetch();
  EXPECT_NE(second.find("\r\n\r\nhttp://" + self + "/y "), std::string::npos) << second.substr(0, 300);
  EXPECT_EQ(log.Count({too_large}), 2u);
  stalled.reset();
  EXPECT_TRUE(testutil::Eventually([&] { return fetch().find(rewritten) != std::string::npos; }, 5s, 20ms));
  proxy->Close();
}

// A decoded body (a chunked reply) given up on past the budget costs what it holds and no more
// while its client does not read: it goes out where it lies, with no framed copy beside it.
TEST(ProxyExchange, AHeldChunkedReplyThatDoesNotFitCostsItsShareOnly) {
  testutil::LogCapture log;
  const std::string zipped = testutil::Gzipped(std::string(16u << 20, 'z'));
  ScriptedDevice dev([&](int fd, int) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()) +
                    "\r\n\r\n" + zipped);
    closedWithin(fd, 20s);
  });
  auto proxy = startProxy(dev.Self());
  auto in_use = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = in_use();
  const uint64_t decoded_before = DecodedBodyBytes();
  auto stalled = std::make_unique<RawClient>(proxy->Port, 4096);
  stalled->Send("GET /zipped HTTP/1.1\r\nHost: p\r\n\r\n");
  ASSERT_TRUE(testutil::Eventually([&] { return log.Count({"kproxy body too large to rewrite"}) == 1; }, 20s));
  // The piece that did not fit has gone the way of the held body, to the stalled connection: the
  // handed body stays where it lies, and the decoding waits for the client.
  ASSERT_TRUE(testutil::Eventually([&] { return DecodedBodyBytes() - decoded_before > kMaxRewriteBytes; }, 20s));
  size_t grew = in_use() - std::min(in_use(), before);
  EXPECT_LE(grew, kMaxRewriteBytes + (4u << 20)) << grew;
  EXPECT_LE(HeldBodyBytes(), kMaxRewriteBytes);
  stalled.reset();
  proxy->Close();
}

// A device serving https with a certificate made here for one subject name.
class TLSDevice {
 public:
  explicit TLSDevice(const std::string& san) : ssl_(boost::asio::ssl::context::tls_server) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    ca_file_ = ::testing::TempDir() + "kproxy-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    std::string cert_pem = pem(cert);
    ssl_.use_certificate(boost::asio::buffer(cert_pem), boost::asio::ssl::context::pem);
    std::string key_pem;
    {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      char* data;
      long n = BIO_get_mem_data(bio, &data);
      key_pem.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
    }
    ssl_.use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
    X509_free(cert);
    EVP_PKEY_free(key);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~TLSDevice() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::remove(ca_file_.c_str());
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }
  const std::string& CAFile() const { return ca_file_; }

 private:
  static std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  void run() {
    for (;;) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls(std::move(sock), ssl_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        size_t n = tls.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        got.append(buf, n);
      }
      std::string body = "<a href=\"" + URL() + "/next\">next</a>";
      boost::asio::write(tls, boost::asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
                         ec);
      tls.shutdown(ec);
    }
  }
  static inline std::atomic<int> counter_{0};
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::string ca_file_;
  std::thread thread_;
};

// An https device is reached over verified TLS; one whose certificate names another host is
// refused with 502, as is one whose certificate is not trusted.
TEST(ProxyExchange, HttpsDevicesAreVerified) {
  struct Case {
    const char* name;
    std::string san;
    bool trusted;
    int status;
  };
  TLSDevice other("IP:127.0.0.1");  // another authority
  for (const auto& c : {Case{"right name", "IP:127.0.0.1", true, 200}, Case{"wrong name", "DNS:other.test", true, 502},
                        Case{"untrusted", "IP:127.0.0.1", false, 502}}) {
    SCOPED_TRACE(c.name);
    TLSDevice dev(c.san);
    auto p = NewDynamicProxy(dev.URL(), "", Duration::zero());
    ASSERT_TRUE(p.ok());
    auto proxy = *p;
    if (c.trusted) proxy->CAFile = dev.CAFile();
    else proxy->CAFile = other.CAFile();
    ASSERT_FALSE(testutil::AwaitDone([&](auto done) { proxy->Start(std::move(done)); }));
    RawClient client(proxy->Port);
    client.Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) + "\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string got = client.ReadToClose(15s, closed);
    EXPECT_NE(got.find("HTTP/1.1 " + std::to_string(c.status)), std::string::npos) << got;
    if (c.status == 200) {
      EXPECT_NE(got.find("<a href=\"http://127.0.0.1:" + std::to_string(proxy->Port) + "/next\">"), std::string::npos) << got;
    }
    proxy->Close();
  }
}

// A forward proxy on loopback that opens CONNECT tunnels, each to the one device it knows
// whatever the target, and records the heads it was asked with; refusing answers 403.
class TunnelProxy {
 public:
  TunnelProxy(uint16_t device_port, bool refuse) : device_port_(device_port), refuse_(refuse) {
    fd_ = testutil::ListenLoopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~TunnelProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  // The proxy setting that names it, with credentials.
  std::string Setting() const { return "http://kav%40ro:s3cret@127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }
  void serve(int c) {
    std::string head = readHead(c);
    {
      std::lock_guard l(mu_);
      asked_.push_back(head);
    }
    if (refuse_ || head.rfind("CONNECT ", 0) != 0) {
      sendAll(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int d = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(device_port_);
    if (::connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      sendAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(d);
      return;
    }
    sendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {d, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) break;
      int from = (p[0].revents != 0) ? c : d, to = from == c ? d : c;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      sendAll(to, std::string(buf, static_cast<size_t>(n)));
    }
    ::close(d);
  }
  uint16_t device_port_;
  bool refuse_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// An https device behind the environment's proxy is reached through a CONNECT tunnel, with the
// proxy's credentials on the CONNECT alone, and its certificate verified for the device's name
// through the tunnel; a proxy that refuses the tunnel, or a certificate for another name, gets
// the client 502.
TEST(ProxyExchange, HttpsDevicesThroughTheEnvironmentsProxy) {
  struct Case {
    const char* name;
    std::string san;
    bool refuse;
    int status;
  };
  for (const auto& c : {Case{"tunnel", "DNS:device.test", false, 200}, Case{"refused", "DNS:device.test", true, 502},
                        Case{"wrong name", "DNS:other.test", false, 502}}) {
    SCOPED_TRACE(c.name);
    TLSDevice dev(c.san);
    TunnelProxy via(dev.Port(), c.refuse);
    const std::string authority = "device.test:" + std::to_string(dev.Port());
    auto p = NewDynamicProxy("https://" + authority, "", Duration::zero());
    ASSERT_TRUE(p.ok());
    auto proxy = *p;
    proxy->CAFile = dev.CAFile();
    proxy->Getenv = [&](const std::string& name) { return name == "HTTPS_PROXY" ? via.Setting() : std::string(); };
    ASSERT_FALSE(testutil::AwaitDone([&](auto done) { proxy->Start(std::move(done)); }));
    RawClient client(proxy->Port);
    client.Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy->Port) + "\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string got = client.ReadToClose(15s, closed);
    EXPECT_NE(got.find("HTTP/1.1 " + std::to_string(c.status)), std::string::npos) << got;
    if (c.status == 200) {
      EXPECT_NE(got.find("/next\">next</a>"), std::string::npos) << got;
    }
    auto asked = via.Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << asked[0];
    // "kav@ro:s3cret"
    EXPECT_NE(asked[0].find("Proxy-Authorization: Basic a2F2QHJvOnMzY3JldA==\r\n"), std::string::npos) << asked[0];
    proxy->Close();
  }
}

// A protocol upgrade goes through a CONNECT tunnel of the environment's proxy, plain devices'
// included (a forward proxy does not pass upgrades on), and is relayed both ways through it.
TEST(ProxyExchange, UpgradesThroughTheEnvironmentsProxy) {
  ScriptedDevice dev([&](int fd, int) {
    std::string head = readHead(fd);
    if (head.find("GET /ws HTTP/1.1\r\n") != 0 || head.find("Upgrade: websocket") == std::string::npos) return;
    sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) sendAll(fd, "echo:" + std::string(buf, static_cast<size_t>(n)));
    closedWithin(fd, 5s);
  });
  const std::string port = dev.Self().substr(dev.Self().find(':') + 1);
  TunnelProxy via(static_cast<uint16_t>(std::stoi(port)), false);
  auto p = NewDynamicProxy("device.test:" + port, "", Duration::zero());
  ASSERT_TRUE(p.ok());
  auto proxy = *p;
  proxy->Getenv = [&](const std::string& name) { return name == "HTTP_PROXY" ? via.Setting() : std::string(); };
  ASSERT_FALSE(testutil::AwaitDone([&](auto done) { proxy->Start(std::move(done)); }));
  RawClient c(proxy->Port);
  c.Send("GET /ws HTTP/1.1\r\nHost: p\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("HTTP/1.1 101", 5s));
  c.Send("ping");
  EXPECT_TRUE(c.ReadUntil("echo:ping", 5s));
  auto asked = via.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].rfind("CONNECT device.test:" + port + " HTTP/1.1\r\n", 0), 0u) << asked[0];
  proxy->Close();
}

// A device that takes the request and never answers: once the head limit has passed on the
// proxy's clock the client hears 502 and the device's connection closes, for a plain request
// and for an upgrade alike. Nothing comes before the limit.
TEST(ProxyExchange, ADeviceThatNeverAnswersMeetsTheHeadLimit) {
  struct Case {
    const char* name;
    std::string request;
  };
  for (const auto& c : {Case{"request", "GET /slow HTTP/1.1\r\nHost: p\r\n\r\n"},
                        Case{"upgrade", "GET /ws HTTP/1.1\r\nHost: p\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> got_head{false}, device_closed{false};
    ScriptedDevice dev([&](int fd, int) {
      readHead(fd);
      got_head = true;
      device_closed = closedWithin(fd, 20s);
    });
    ManualTime time;
    auto p = NewDynamicProxy(dev.Self(), "", Duration::zero());
    ASSERT_TRUE(p.ok());
    auto proxy = *p;
    proxy->Time = &time;
    proxy->HeadTimeout = 45s;
    ASSERT_FALSE(testutil::AwaitDone([&](auto done) { proxy->Start(std::move(done)); }));
    RawClient client(proxy->Port);
    client.Send(c.request);
    ASSERT_TRUE(testutil::Eventually([&] { return got_head.load(); }, 5s));
    // One second at a time: the reply comes at the step that passes the limit (one later at
    // most, when the limit was set while the first step ran).
    int steps = 0;
    bool answered = false;
    while (!answered && steps < 50) {
      time.Advance(1s);
      ++steps;
      answered = client.ReadUntil("HTTP/1.1 502", 30ms);
    }
    EXPECT_TRUE(answered);
    EXPECT_GE(steps, 45);
    EXPECT_LE(steps, 46);
    EXPECT_TRUE(testutil::Eventually([&] { return device_closed.load(); }, 5s));
    proxy->Close();
  }
}

}  // namespace
}  // namespace kavro::proxy
