// libFuzzer target for request heads as the API server reads them from a client: the input is
// sent as-is over a loopback connection to a real server (small head and body limits, routes
// for a whole body, a streamed body and a handler on the loop), the sending side is then shut,
// and the reply is read back. Whatever the bytes, the server answers with a status line it
// knows or closes the connection, and a head beyond the limit is never served.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/loop.h"
#include "http/server.h"
#include "tests/testutil/loop_wait.h"

using namespace kavro;
using namespace kavro::http;

namespace {

constexpr size_t kMaxHead = 1024;
constexpr size_t kMaxBody = 2048;

Server& server() {
  static Handler whole = [](Request& r, ResponseWriter& w) { w.Write(std::to_string(r.body.size())); };
  // Counts the streamed body as it arrives, one piece at a time on the loop.
  static Handler streamed = [](Request& r, ResponseWriter& w) {
    struct Count {
      std::shared_ptr<BodyReader> in;
      std::shared_ptr<ResponseStream> out;
      size_t total = 0;
      void Next(std::shared_ptr<Count> self) {
        in->Read([self](const Error& err, std::string_view data) {
          if (err) {
            self->out->WriteHeader(400);
            return self->out->End();
          }
          if (data.empty()) {
            self->out->Write(std::to_string(self->total));
            return self->out->End();
          }
          self->total += data.size();
          self->Next(self);
        });
      }
    };
    auto c = std::make_shared<Count>();
    c->in = r.body_reader;
    c->out = w.Detach();
    c->Next(c);
  };
  static Handler quick = [](Request& r, ResponseWriter& w) {
    w.SetHeader("X-Path", r.path);
    w.WriteHeader(204);
  };
  Options opts;
  opts.limits.max_header_bytes = kMaxHead;
  opts.limits.max_body_bytes = kMaxBody;
  opts.limits.head_timeout = std::chrono::seconds(2);
  static Server* s = [&] {
    auto* srv = new Server(
        "127.0.0.1:0",
        [](const Request& head) {
          if (head.path == "/whole") return Dispatch{&whole, false, false};
          if (head.path == "/stream") return Dispatch{&streamed, false, true};
          if (head.path == "/") return Dispatch{&quick, true, false};
          return Dispatch{};
        },
        opts);
    std::promise<Error> listened;
    srv->Listen([&listened](Error err) { listened.set_value(std::move(err)); });
    if (listened.get_future().get()) std::abort();
    return srv;
  }();
  return *s;
}

// Sends in, shuts the sending side and reads until the server closes (2 s at most).
std::string exchange(uint16_t port, std::string_view in) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::string out;
  size_t sent = 0;
  bool shut = false;
  char buf[4096];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 || sent == in.size()) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (out.size() < (1 << 20)) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// The one accept the server keeps waiting in the reactor between inputs is linked from the
// epoll registration, where the leak check does not look; every other allocation is checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:kavro::http::Server::State::accept\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = server().Port();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string reply = exchange(port, in);
  // The server is left as it was before the input: its sessions gone and the loop idle, so that
  // what the input allocated and did not free is what the leak check sees.
  for (int i = 0; i < 2000 && server().Connections() > 0; ++i) ::usleep(1000);
  testutil::DrainLoop();
  if (reply.empty()) return 0;  // closed without an answer (incomplete or cut head)
  static const std::set<int> known = {100, 200, 204, 400, 404, 405, 413, 431, 500, 501, 505};
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) std::abort();
  if (reply.size() < 12) std::abort();
  int status = std::atoi(reply.substr(9, 3).c_str());
  if (!known.count(status)) std::abort();
  // A request served needs a whole head within the limit.
  if (status == 200 || status == 204) {
    size_t end = in.find("\r\n\r\n");
    size_t lf = in.find("\n\n");
    size_t first = std::min(end, lf);
    if (first == std::string_view::npos || first > kMaxHead) std::abort();
  }
  return 0;
}
