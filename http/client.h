// The agent's one outbound HTTP client: libcurl's multi interface driven by the loop's sockets
// and timers, one connection cache for the whole process, and one policy for every caller:
// http and https only, verified TLS, proxies chosen from the environment by the agent's proxy
// rule, bounded reply bodies unless streamed, HTTP/2 where the server offers it, and every
// request bound to a context that cancels it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavro::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The final reply of an exchange (after redirects, when they are followed).
struct Incoming {
  long status = 0;
  HeaderList headers;  // as received, names as written
  std::string body;    // unless the caller streamed it
  bool truncated = false;  // the body was cut at the request's bound
  // The first value of a header, case-insensitive; empty when absent.
  std::string Header(std::string_view name) const;
};

struct Outgoing {
  std::string method = "GET";
  std::string url;  // http or https
  HeaderList headers;
  // Headers the transport would add by itself that this request must not carry (Accept, a
  // default Content-Type): a forwarding proxy sends exactly what its client sent.
  std::vector<std::string> without_headers;
  std::string body;
  // Streams the request body instead of `body`: fills up to n bytes and returns the count,
  // 0 at its end, or kPause to wait for Transfer::Resume.
  std::function<size_t(char* buf, size_t n)> body_source;
  int64_t body_size = -1;  // the length of a streamed body; -1 when unknown (chunked)
  Duration timeout{};      // the whole exchange; zero: no bound beyond the context
  Duration connect_timeout = std::chrono::seconds(30);  // TLS handshake included
  // A body held whole is read up to this many bytes; the transfer then stops and the reply is
  // marked truncated.
  size_t max_reply_bytes = 1 << 20;
  bool follow_redirects = false;
  // Asks for a compressed reply and hands the body over decoded (the reply's Content-Encoding
  // header stays as the server sent it).
  bool decode_content = false;
  std::string interface;  // binds every socket of the request to this network device
  std::string ca_file;    // certificate authorities to trust instead of the system's
  // "HOST:PORT:OTHER-HOST:OTHER-PORT": connections for HOST:PORT go to the other address, the
  // URL, Host and certificate name staying HOST's (tests put a named service on loopback).
  std::vector<std::string> connect_to;
  // A streamed reply: on_head once the final head has arrived, then on_data for each piece of
  // the body; on_data returns false to pause until Transfer::Resume. Both run on the loop.
  std::function<void(const Incoming& head)> on_head;
  std::function<bool(std::string_view data)> on_data;
};

inline constexpr size_t kPause = static_cast<size_t>(-1);

// A request in progress.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Continues a paused body (either direction).
  virtual void Resume() = 0;
  // Ends it now; done receives "context canceled".
  virtual void Cancel() = 0;
};

using Done = std::function<void(Result<Incoming>)>;

// Starts req; done runs once on the loop with the reply (any status) or the error: the
// transport's own text ("couldn't connect to server"), ctx's error when ctx ended, a time-out
// wrapping ErrDeadlineExceeded(), or "unsupported protocol scheme".
std::shared_ptr<Transfer> Start(const Ctx& ctx, Outgoing req, Done done);

// Transfers in progress (for tests and benches).
size_t ActiveTransfers();
// Transfer handles kept for the next requests: those of a burst while it lasts, one once no
// transfer has begun for two seconds (for tests).
size_t SpareHandles();

}  // namespace kavro::http
