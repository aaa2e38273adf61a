// The server transport over real connections on loopback: streamed request bodies, replies
// flushed in pieces after their handler returned, framing errors, the head time-out on a manual
// clock, thousands of connections at once, and connection hand-over.
#include "http/server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <boost/asio/write.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "core/text.h"
#include "http/upgrade.h"
#include "tests/testutil/await_done.h"
#include "tests/api/test_client.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/loop_wait.h"
#include "tests/testutil/loopback.h"
#include "tests/testutil/manual_time.h"
#include "tests/testutil/watchdog.h"

namespace kavro::http {
namespace {

using namespace std::chrono_literals;
using apitest::Conn;
using apitest::Fetch;
using apitest::Reply;

// A server with a table of routes by path, listening on a loopback port for one test.
class TestServer {
 public:
  struct Route {
    Handler handler;
    bool on_loop = false;
    bool stream_body = false;
  };
  // The router owns the table: a handler still running once the server is gone keeps it.
  explicit TestServer(std::map<std::string, Route> routes, Options opts = {})
      : routes_(std::make_shared<std::map<std::string, Route>>(std::move(routes))) {
    server_ = std::make_unique<Server>(
        "127.0.0.1:0",
        [routes = routes_](const Request& head) {
          auto it = routes->find(head.path);
          if (it == routes->end()) return Dispatch{};
          return Dispatch{&it->second.handler, it->second.on_loop, it->second.stream_body};
        },
        opts);
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { server_->Listen(std::move(done)); }));
    port_ = server_->Port();
  }
  ~TestServer() {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    testutil::AwaitDone([&](auto done) { server_->Shutdown(ctx, std::move(done)); });
    cancel();
  }
  uint16_t port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<std::map<std::string, Route>> routes_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// Waits up to 10 s for cond.
bool eventually(const std::function<bool()>& cond) { return testutil::Eventually(cond, 10s, 10ms); }

// Reads a streamed request body to its end without waiting: each piece to piece (on the loop),
// then done with the body's error, if any.
void ReadBody(std::shared_ptr<BodyReader> in, std::function<void(std::string_view)> piece,
              std::function<void(const Error&)> done) {
  in->Read([in, piece = std::move(piece), done = std::move(done)](const Error& err, std::string_view data) mutable {
    if (err || data.empty()) return done(err);
    piece(data);
    ReadBody(std::move(in), std::move(piece), std::move(done));
  });
}

// A connection the server closed reads as the end of the stream (or a reset), with no reply
// first; one still open after ten seconds is not closed.
bool closedByServer(Conn& c) {
  c.SetReadTimeout(10s);
  Reply r = c.Read();
  return r.status == 0 && (r.error.find("end of stream") != std::string::npos ||
                           r.error.find("reset") != std::string::npos);
}

TEST(HTTPServer, StreamingRouteTakesABodyLargerThanTheWholeBodyBound) {
  // Counts the body as it arrives and answers with the count and a checksum.
  Handler count = [](Request& r, ResponseWriter& w) {
    ASSERT_TRUE(r.body_reader);
    EXPECT_TRUE(r.body.empty());
    auto out = w.Detach();
    ASSERT_TRUE(out);
    auto total = std::make_shared<std::pair<size_t, uint64_t>>(0, 0);
    ReadBody(
        r.body_reader,
        [total](std::string_view piece) {
          total->first += piece.size();
          for (unsigned char c : piece) total->second = total->second * 31 + c;
        },
        [total, out](const Error& err) {
          EXPECT_FALSE(err) << err.text();
          if (err) return out->Abort();
          out->Write(std::to_string(total->first) + " " + std::to_string(total->second));
          out->End();
        });
  };
  Handler whole = [](Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); };
  TestServer srv({{"/stream", {count, false, true}}, {"/whole", {whole}}});

  std::string body;
  for (size_t i = 0; i < (3u << 20) + 17; ++i) body += static_cast<char>('a' + i % 23);
  uint64_t sum = 0;
  for (unsigned char c : body) sum = sum * 31 + c;
  const std::string want = std::to_string(body.size()) + " " + std::to_string(sum);

  // With a length, and chunked in uneven pieces.
  Reply r = Fetch(srv.port(), "POST", "/stream", {}, body);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, want);

  Conn c(srv.port());
  std::string chunked = "POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t off = 0; off < body.size();) {
    size_t n = std::min<size_t>(body.size() - off, 70000 + off % 1000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(off, n) + "\r\n";
    off += n;
  }
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(c.SendRaw(chunked));
  r = c.Read();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, want);
  // The connection is in step for the next request.
  EXPECT_EQ(c.Do("POST", "/whole", {}, "four").body, "4");

  // The same body on a route that takes it whole is refused as soon as its length is known.
  Conn refused(srv.port());
  ASSERT_TRUE(refused.SendRaw("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body.substr(0, 4096)));
  EXPECT_EQ(refused.Read().status, 413);
}

TEST(HTTPServer, DetachedReplyFlushesPiecesTheClientReadsOneByOne) {
  std::mutex mu;
  std::shared_ptr<ResponseStream> stream;
  Handler events = [&](Request&, ResponseWriter& w) {
    EXPECT_TRUE(loop::OnLoop());
    w.SetHeader("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    std::lock_guard l(mu);
    stream = w.Detach();
  };
  Handler ping = [](Request&, ResponseWriter& w) { w.Write("pong"); };
  TestServer srv({{"/events", {events, true}}, {"/ping", {ping, true}}});

  Conn c(srv.port());
  ASSERT_TRUE(c.SendRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return stream != nullptr;
  }));
  // Nothing was flushed yet, so nothing but the head can be waiting; each piece is sent from
  // this thread after the handler is long gone, and read before the next is written.
  for (const std::string piece : {"data: one\n\n", "data: two\n\n", "data: three\n\n"}) {
    std::atomic<int> flushed{-1};
    stream->Write(piece);
    stream->Flush([&](bool ok) { flushed = ok; });
    if (piece == "data: one\n\n") {
      Reply head = c.ReadHeader();
      EXPECT_EQ(head.status, 200);
      EXPECT_EQ(head.Header("transfer-encoding"), "chunked");
      EXPECT_EQ(head.Header("content-type"), "text/event-stream");
    }
    EXPECT_EQ(c.ReadChunk(), piece);
    EXPECT_TRUE(eventually([&] { return flushed.load() == 1; }));
  }
  // A body handed over whole goes out as written ones do.
  stream->WriteOwned("data: four\n\n");
  stream->Flush();
  EXPECT_EQ(c.ReadChunk(), "data: four\n\n");
  EXPECT_FALSE(stream->Context()->Done());
  stream->End();
  EXPECT_EQ(c.ReadChunk(), "");  // the last chunk
  EXPECT_TRUE(eventually([&] { return stream->Context()->Done(); }));
  // The connection carries the next request.
  EXPECT_EQ(c.Do("GET", "/ping").body, "pong");
}

// A server whose one route detaches its reply and hands it to the test.
struct HeldReply {
  HeldReply()
      : srv({{"/hold", {[this](Request&, ResponseWriter& w) {
                          std::lock_guard l(mu);
                          stream = w.Detach();
                        },
                        true}}}) {}
  // Sends the request on c and waits for its reply to be held.
  bool Hold(Conn& c) {
    return c.SendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n") && eventually([&] {
             std::lock_guard l(mu);
             return stream != nullptr;
           });
  }
  std::mutex mu;
  std::shared_ptr<ResponseStream> stream;
  TestServer srv;
};

TEST(HTTPServer, ClientLeavingEndsADetachedReplysContext) {
  HeldReply held;
  {
    Conn c(held.srv.port());
    ASSERT_TRUE(held.Hold(c));
    EXPECT_FALSE(held.stream->Context()->Done());
  }
  auto& stream = held.stream;
  EXPECT_TRUE(eventually([&] { return stream->Context()->Done(); }));
  EXPECT_FALSE(stream->Write("late"));
  EXPECT_FALSE(stream->WriteOwned("late"));
  stream->End();
  EXPECT_TRUE(eventually([&] { return held.srv.server().Connections() == 0; }));
}

TEST(HTTPServer, AnOwnedBodyJoinsWhatWasWrittenBeforeIt) {
  HeldReply held;
  Conn c(held.srv.port());
  ASSERT_TRUE(held.Hold(c));
  EXPECT_TRUE(held.stream->Write("ab"));
  EXPECT_TRUE(held.stream->WriteOwned("cd"));
  held.stream->End();
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "4");
  EXPECT_EQ(r.body, "abcd");
}

TEST(HTTPServer, APoolHandlerHoldingALockTheLoopNeedsStillGetsItsReplyOut) {
  // The handler writes a body large enough to stream while it holds a lock that a loop step
  // waits for: a reply that waited for the loop to take its pieces would never return.
  std::mutex shared;
  std::string body;
  for (size_t i = 0; i < (1u << 20); ++i) body += static_cast<char>('a' + i % 26);
  Handler big = [&](Request&, ResponseWriter& w) {
    std::lock_guard l(shared);
    loop::Post([&] { std::lock_guard held(shared); });
    for (size_t off = 0; off < body.size(); off += 64 << 10) EXPECT_TRUE(w.Write(std::string_view(body).substr(off, 64 << 10)));
    EXPECT_TRUE(w.Flush());
  };
  TestServer srv({{"/big", {big}}});
  testutil::UnderWatchdog(60s, [&] {
    Reply r = Fetch(srv.port(), "GET", "/big");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body);
  });
}

TEST(HTTPServer, CallsFromAnotherThreadGoOutBeforeTheLoopsLaterOnes) {
  // The pool thread writes "a" while a loop step that started earlier waits for it, then writes
  // "b" and ends the reply: the loop's calls come after the other thread's.
  Handler mixed = [](Request&, ResponseWriter& w) {
    auto out = w.Detach();
    auto written = std::make_shared<std::atomic<bool>>(false);
    loop::Post([out, written] {
      while (!written->load()) std::this_thread::yield();
      out->Write("b");
      out->End();
    });
    out->Write("a");
    written->store(true);
  };
  TestServer srv({{"/mixed", {mixed}}});
  for (int i = 0; i < 20; ++i) {
    Reply r = Fetch(srv.port(), "GET", "/mixed");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "ab");
  }
}

TEST(HTTPServer, TheServerGoesWithoutWaitingForTheLoopOrItsHandlers) {
  // The last owner lets go on a thread that holds a lock a loop step waits for, with a client
  // connected and a handler of the pool running: the destructor returns at once, the handler
  // returns later into a server that is gone, and both connections end without a reply once
  // the loop gets to them.
  struct Flags {
    std::atomic<bool> release{false}, running{false}, returned{false};
  };
  auto f = std::make_shared<Flags>();
  // The router alone owns the handler, as an owner that goes first leaves it: what a handler
  // uses must outlive the server for as long as the handler runs (ASan sees it otherwise).
  auto slow = std::make_shared<Handler>([f](Request&, ResponseWriter& w) {
    f->running = true;
    while (!f->release.load()) std::this_thread::yield();
    w.Write("late");
    f->returned = true;
  });
  auto srv = std::make_unique<Server>("127.0.0.1:0", [slow](const Request&) { return Dispatch{slow.get(), false, false}; });
  slow.reset();
  ASSERT_FALSE(testutil::AwaitDone([&](auto done) { srv->Listen(std::move(done)); }));
  Conn idle(srv->Port()), busy(srv->Port());
  ASSERT_TRUE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return f->running.load() && srv->Connections() == 2; }));
  std::mutex shared;
  testutil::UnderWatchdog(20s, [&] {
    std::lock_guard l(shared);
    loop::Post([&] { std::lock_guard held(shared); });
    srv.reset();  // a destructor that waited for the handler would never return
    EXPECT_FALSE(f->returned.load());
  });
  f->release = true;
  EXPECT_TRUE(eventually([&] { return f->returned.load(); }));
  EXPECT_TRUE(closedByServer(idle));
  EXPECT_TRUE(closedByServer(busy));
}

TEST(HTTPServer, AServerStoppedOrGoneBeforeItListensNeverAcceptsAndReportsOnce) {
  // Listen and the stop are asked for within one step of the loop, so that the address (a
  // literal, every address, or a name looked up on the pool) cannot have been opened between.
  for (std::string addr : {"127.0.0.1:0", ":0", "localhost:0"}) {
    for (bool destroy : {false, true}) {
      SCOPED_TRACE(addr + (destroy ? " destroyed" : " shut down"));
      auto srv = std::make_shared<Server>(addr, [](const Request&) { return Dispatch{}; });
      auto reports = std::make_shared<std::atomic<int>>(0);
      std::promise<Error> listened;
      loop::Post([&, reports] {
        srv->Listen([&, reports](Error err) {
          if (++*reports == 1) listened.set_value(std::move(err));
        });
        if (destroy) srv.reset();
        else srv->Shutdown(Background(), [](Error) {});
      });
      EXPECT_FALSE(listened.get_future().get());
      if (srv) {
        EXPECT_EQ(srv->Port(), 0);
      }
      // A second report would come in a later step of the loop.
      testutil::DrainLoop();
      EXPECT_EQ(reports->load(), 1);
    }
  }
}

TEST(HTTPServer, AShutdownStartedOnTheLoopCompletesThereOnceTheRequestsInFlightAreDone) {
  // A handler on the loop stops its own server while a pool handler is still at work: the stop
  // returns at once (the loop goes on serving), and completes on the loop once the pool's
  // request has had its reply, or at once with the context's error when that ends first.
  struct Case {
    const char* name;
    bool expire;  // the stop's context ends while the pool's request is in flight
  } cases[] = {{"drains", false}, {"context ends first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false}, running{false}, slow_returned{false}, stop_returned{false};
    auto stopped = std::make_shared<std::promise<std::pair<Error, bool>>>();
    auto [stop_ctx, cancel] = WithCancel(Background());
    Server* self = nullptr;
    Handler slow = [&](Request&, ResponseWriter& w) {
      running = true;
      while (!release.load()) std::this_thread::yield();
      w.Write("done");
      slow_returned = true;
    };
    Handler stop = [&, stopped, ctx = stop_ctx](Request&, ResponseWriter& w) {
      self->Shutdown(ctx, [stopped](Error err) { stopped->set_value({err, loop::OnLoop()}); });
      stop_returned = true;
      w.Write("stopping");
    };
    TestServer srv({{"/slow", {slow}}, {"/stop", {stop, true}}});
    self = &srv.server();
    Conn busy(srv.port());
    ASSERT_TRUE(busy.SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    Reply r = Fetch(srv.port(), "GET", "/stop");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "stopping");
    EXPECT_TRUE(stop_returned.load());
    auto got = stopped->get_future();
    EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);
    if (c.expire) {
      cancel();
      ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
      release = true;
      auto [err, on_loop] = got.get();
      EXPECT_EQ(err.text(), ErrCanceled().text());
      EXPECT_TRUE(on_loop);
      EXPECT_TRUE(closedByServer(busy));
      // The handler outlives its request; it uses this test's flags until it returns.
      EXPECT_TRUE(eventually([&] { return slow_returned.load(); }));
    } else {
      release = true;
      Reply slow_reply = busy.Read();
      EXPECT_EQ(slow_reply.body, "done");
      ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
      auto [err, on_loop] = got.get();
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(on_loop);
      cancel();
    }
  }
}

// The head is read as it arrives, in whatever pieces and with whatever follows it: each case
// sends its pieces apart, half-closes, and reads what came back until the server closes.
TEST(HTTPServer, AHeadIsReadInWhateverPiecesItArrives) {
  const std::string long_path = "/" + std::string(40000, 'a');
  Handler echo = [](Request& r, ResponseWriter& w) {
    w.Write("[" + r.method + " " + std::to_string(r.path.size()) + " " + r.body + "]");
  };
  TestServer srv({{"/e", {echo, true}}, {long_path, {echo, true}}});
  const std::string get = "GET /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<std::string> bytewise;
  for (char ch : get) bytewise.emplace_back(1, ch);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> replies;  // status and body of each reply, in order
  };
  const std::vector<Case> cases = {
      {"one write", {get}, {"200 [GET 2 ]"}},
      {"a byte at a time", bytewise, {"200 [GET 2 ]"}},
      {"split inside the blank line", {get.substr(0, get.size() - 1), "\n"}, {"200 [GET 2 ]"}},
      {"the body along with the head",
       {"POST /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
       {"200 [POST 2 hello]"}},
      {"a 40 KB head and a pipelined request in one write",
       {"GET " + long_path + " HTTP/1.1\r\nHost: x\r\n\r\n" + get},
       {"200 [GET 40001 ]", "200 [GET 2 ]"}},
      {"half a head, then the end of the stream", {"GET /e HTTP/1.1\r\nHo"}, {"400 400 Bad Request"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = testutil::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const auto& piece : tc.pieces) {
      ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
      // A pause for the kernel to hand the server this piece before the next arrives (nothing
      // tells when the server has read it); should two pieces still meet in one read, the
      // replies are the same.
      std::this_thread::sleep_for(5ms);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the server did not close";
    ::close(fd);
    // Each reply as its status and body.
    std::vector<std::string> replies;
    for (size_t at = 0; at < got.size();) {
      size_t end = got.find("\r\n\r\n", at);
      ASSERT_NE(end, std::string::npos) << got.substr(at);
      std::string head = got.substr(at, end - at);
      size_t len_at = text::ToLower(head).find("content-length: ");
      ASSERT_NE(len_at, std::string::npos) << head;
      size_t len = std::stoul(head.substr(len_at + 16));
      replies.push_back(head.substr(9, 3) + " " + got.substr(end + 4, len));
      at = end + 4 + len;
    }
    EXPECT_EQ(replies, tc.replies);
  }
}

TEST(HTTPServer, TransferEncodingMustEndInChunked) {
  Handler echo = [](Request& r, ResponseWriter& w) { w.Write("got " + r.body); };
  TestServer srv({{"/echo", {echo, true}}});
  struct Case {
    const char* coding;
    int status;
  };
  for (const Case& tc : {Case{"gzip", 400}, Case{"chunked, gzip", 400}, Case{"identity", 400},
                         Case{"chunked, chunked", 400}, Case{"chunked\r\nTransfer-Encoding: chunked", 400},
                         Case{"gzip, chunked", 200}, Case{"chunked", 200}}) {
    SCOPED_TRACE(tc.coding);
    Conn c(srv.port());
    // The body would be a second request if the server took the message as having no body.
    std::string payload = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", payload.size());
    ASSERT_TRUE(c.SendRaw(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + tc.coding +
                          "\r\n\r\n" + size + "\r\n" + payload + "\r\n0\r\n\r\n"));
    Reply r = c.Read();
    EXPECT_EQ(r.status, tc.status) << r.error;
    if (tc.status == 400) {
      EXPECT_FALSE(r.keep_alive);
      EXPECT_TRUE(closedByServer(c));  // and no second reply for the smuggled request
    } else {
      EXPECT_EQ(r.body, "got " + payload);
    }
  }
}

TEST(HTTPServer, ATransferCodingOnHTTP10EndsTheConnection) {
  // HTTP/1.0 knows no transfer codings: whatever the server made of the body, the connection
  // does not carry another request, even when the client asks to keep it.
  Handler echo = [](Request& r, ResponseWriter& w) { w.Write("got " + r.body); };
  TestServer srv({{"/echo", {echo, true}}});
  Conn c(srv.port());
  c.SetReadTimeout(5s);
  ASSERT_TRUE(c.SendRaw("POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                        "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  Reply r = c.Read();
  EXPECT_NE(r.status, 0) << r.error;
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(c.ClosedByPeer());
  // Without the coding the same client keeps its connection.
  Conn kept(srv.port());
  kept.SetReadTimeout(5s);
  ASSERT_TRUE(kept.SendRaw("POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"));
  r = kept.Read();
  EXPECT_EQ(r.body, "got abc");
  EXPECT_TRUE(r.keep_alive);
}

TEST(HTTPServer, HeadTimeOutOnTheManualClock) {
  ManualTime time;
  Options opts;
  opts.time = &time;
  std::shared_ptr<ResponseStream> stream;
  std::mutex mu;
  Handler hold = [&](Request&, ResponseWriter& w) {
    w.WriteHeader(200);
    std::lock_guard l(mu);
    stream = w.Detach();
  };
  Handler ok = [](Request&, ResponseWriter& w) { w.Write("ok"); };
  TestServer srv({{"/hold", {hold, true}}, {"/ok", {ok, true}}}, opts);

  Conn idle(srv.port()), partial(srv.port()), kept(srv.port()), streaming(srv.port());
  ASSERT_TRUE(partial.SendRaw("GET /ok HTTP/1.1\r\nHo"));
  ASSERT_EQ(kept.Do("GET", "/ok").body, "ok");
  ASSERT_TRUE(streaming.SendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return stream != nullptr;
  }));
  ASSERT_TRUE(eventually([&] { return srv.server().Connections() == 4; }));

  time.Advance(59s);
  testutil::DrainLoop();
  EXPECT_EQ(srv.server().Connections(), 4u);
  // A request that arrives in time renews its connection's period.
  ASSERT_EQ(kept.Do("GET", "/ok").body, "ok");
  time.Advance(1s);
  // The idle and the half-sent connections are gone; the renewed one and the one in the middle
  // of a long reply stay.
  EXPECT_TRUE(eventually([&] { return srv.server().Connections() == 2; }));
  EXPECT_TRUE(closedByServer(idle));
  EXPECT_TRUE(closedByServer(partial));
  time.Advance(10min);
  stream->Write("still here");
  stream->End();
  EXPECT_EQ(streaming.ReadHeader().status, 200);
  EXPECT_EQ(streaming.ReadChunk(), "still here");
  EXPECT_EQ(streaming.ReadChunk(), "");
  // Back to waiting for a head (once the server has seen its last chunk written): the clock
  // runs for it from then on.
  EXPECT_EQ(srv.server().Connections(), 1u);
  EXPECT_TRUE(eventually([&] {
    time.Advance(60s);
    return srv.server().Connections() == 0;
  }));
}

TEST(HTTPServer, ABodyMustArriveWithinTheRequestsPeriod) {
  // Clients that announce a body and send less of it, whole or streamed, lose their
  // connection when the head's period is over; one that sends it in time is answered.
  ManualTime time;
  Options opts;
  opts.time = &time;
  Handler size = [](Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); };
  std::atomic<bool> reading{false};
  Handler drain = [&reading](Request& r, ResponseWriter& w) {
    auto out = w.Detach();
    auto n = std::make_shared<size_t>(0);
    ReadBody(
        r.body_reader, [n](std::string_view piece) { *n += piece.size(); },
        [n, out](const Error&) {
          out->Write(std::to_string(*n));
          out->End();
        });
    reading = true;
  };
  TestServer srv({{"/size", {size, true}}, {"/drain", {drain, false, true}}}, opts);
  const std::string announce = "Content-Length: 100\r\n\r\n";
  Conn silent(srv.port()), partial(srv.port()), streamed(srv.port()), complete(srv.port());
  ASSERT_TRUE(silent.SendRaw("POST /size HTTP/1.1\r\nHost: x\r\n" + announce));
  ASSERT_TRUE(partial.SendRaw("POST /size HTTP/1.1\r\nHost: x\r\n" + announce + std::string(99, 'a')));
  ASSERT_TRUE(streamed.SendRaw("POST /drain HTTP/1.1\r\nHost: x\r\n" + announce + std::string(10, 'a')));
  ASSERT_TRUE(complete.SendRaw("POST /size HTTP/1.1\r\nHost: x\r\n" + announce + std::string(50, 'a')));
  ASSERT_TRUE(eventually([&] { return srv.server().Connections() == 4; }));
  // The streamed route runs on the pool: the period of its body runs from its first read,
  // handed to the loop (and carried out by the drain below).
  ASSERT_TRUE(eventually([&] { return reading.load(); }));
  testutil::DrainLoop();

  time.Advance(59s);
  testutil::DrainLoop();
  EXPECT_EQ(srv.server().Connections(), 4u);
  ASSERT_TRUE(complete.SendRaw(std::string(50, 'b')));
  Reply r = complete.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "100");
  time.Advance(1s);
  EXPECT_TRUE(eventually([&] { return srv.server().Connections() == 1; })) << srv.server().Connections();
  EXPECT_TRUE(closedByServer(silent));
  EXPECT_TRUE(closedByServer(partial));
  EXPECT_TRUE(closedByServer(streamed));
}

TEST(HTTPServer, UpgradeHandsTheConnectionOver) {
  Handler up = [](Request& r, ResponseWriter& w) {
    auto taken = TakeConnection(w);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(r.Header("Upgrade"), "echo");
    auto sock = std::make_shared<boost::asio::ip::tcp::socket>(std::move(taken->socket));
    auto out = std::make_shared<std::string>("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n" +
                                             taken->buffered);
    boost::asio::async_write(*sock, boost::asio::buffer(*out), [sock, out](auto, auto) {});
  };
  TestServer srv({{"/up", {up, true}}});
  Conn c(srv.port());
  ASSERT_TRUE(c.SendRaw("GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhello"));
  Reply r = c.ReadHeader();
  EXPECT_EQ(r.status, 101);
  // The server keeps no record of a connection it gave away.
  EXPECT_TRUE(eventually([&] { return srv.server().Connections() == 0; }));
}

// Threads and descriptors of this process, read from /proc.
size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST(HTTPServer, ThousandsOfSilentAndTricklingClientsLockNobodyOut) {
  constexpr int kIdle = 2000, kTrickle = 600;
  Handler health = [](Request&, ResponseWriter& w) { w.Write("{\"status\":\"ok\"}\n"); };
  TestServer srv({{"/health", {health, true}}});
  testutil::DrainLoop();
  const size_t threads_before = countEntries("/proc/self/task");
  const size_t fds_before = countEntries("/proc/self/fd");

  std::vector<int> idle, trickle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = testutil::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  for (int i = 0; i < kTrickle; ++i) {
    int fd = testutil::ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    trickle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return srv.server().Connections() == kIdle + kTrickle; }));

  // The tricklers send a request head one byte a second while others ask for /health.
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (size_t i = 0; i < head.size() && !stop; ++i) {
      for (int fd : trickle) (void)!::send(fd, &head[i], 1, MSG_NOSIGNAL);
      // The trickle's pace is the case itself: a second between bytes, ended early by stop.
      for (int t = 0; t < 100 && !stop; ++t) std::this_thread::sleep_for(10ms);
    }
  });
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    Reply r = Fetch(srv.port(), "GET", "/health");
    if (r.status == 200 && r.body == "{\"status\":\"ok\"}\n") ++answered;
    // Spread over the trickle's first seconds, not waiting for anything.
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  trickler.join();
  EXPECT_EQ(answered, 30);
  // No thread per connection.
  EXPECT_LE(countEntries("/proc/self/task"), threads_before + 1);

  for (int fd : idle) ::close(fd);
  for (int fd : trickle) ::close(fd);
  EXPECT_TRUE(eventually([&] { return srv.server().Connections() == 0; })) << srv.server().Connections();
  EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/fd") <= fds_before; }))
      << countEntries("/proc/self/fd") << " descriptors, " << fds_before << " before";
  EXPECT_LE(countEntries("/proc/self/task"), threads_before);
}

}  // namespace
}  // namespace kavro::http
