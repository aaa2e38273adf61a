#include "http/session.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "core/loop.h"
#include "core/text.h"
#include "http/upgrade.h"
#include "logger/logger.h"

namespace kavro::http {

namespace {

// Replies larger than this are streamed in chunks instead of being held whole.
constexpr size_t kAutoFlushBytes = 256 << 10;
// After an error reply the client may still be sending the body it announced; reading a little
// of it before closing lets the reply arrive instead of being lost to a connection reset.
constexpr size_t kLingerDrainBytes = 256 << 10;
constexpr auto kLingerTime = std::chrono::milliseconds(250);
// A streamed request body is handed over in pieces of at most this size.
constexpr size_t kBodyPiece = 64 << 10;
// A request head is read at most this much at a time, so that a client that sends its body
// (or anything else) along with it does not make the head's buffer any larger.
constexpr size_t kHeadRead = 4096;
// Bytes of a pipelined next request held while a handler runs.
constexpr size_t kWatchRead = 512;

bool nameIs(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char ch : n) {
    if (ch <= ' ' || ch >= 0x7f || ch == ':') return false;
  }
  return true;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 client of a listener on every address shows as its IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A request body's end can be found only when chunked is its last coding and is applied
// once ("chunked, chunked" would leave the first decoding's output to be read as the next
// request).
bool transferEncodingUsable(const bhttp::request_header<>& h) {
  bool seen = false;
  int chunked = 0;
  std::string last;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    seen = true;
    for (const auto& tok : text::Split(f.value(), ',')) {
      auto t = text::TrimSpace(tok);
      if (t.empty()) continue;
      last = std::string(t);
      if (text::EqualFold(t, "chunked")) ++chunked;
    }
  }
  return !seen || (chunked == 1 && text::EqualFold(last, "chunked"));
}

// A chunk's size line, as it goes before the chunk's bytes.
void appendChunkSize(std::string& out, size_t n) {
  char size[20];
  int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
  out.append(size, static_cast<size_t>(len));
}

// Empties a request record for the next request, keeping the memory of its small parts.
void clearRequest(Request& r) {
  r.method.clear();
  r.path.clear();
  r.query.clear();
  r.headers.clear();
  r.fields.clear();
  r.body.clear();
  // Large parts are not kept for an idle connection.
  if (r.body.capacity() > (16 << 10)) std::string().swap(r.body);
  if (r.path.capacity() > 1024) std::string().swap(r.path);
  if (r.query.capacity() > 1024) std::string().swap(r.query);
  if (r.fields.capacity() > 32) decltype(r.fields)().swap(r.fields);
  r.body_reader.reset();
  r.remote_addr.clear();
  r.ctx.reset();
}

}  // namespace

// ---- the reply writer ---------------------------------------------------------------------------

// The reply side of one request: headers until the status is sent, then a body that is either
// held and sent whole with its length (the common case), or streamed once the handler flushes
// (chunked on HTTP/1.1, delimited by closing on HTTP/1.0).
//
// Its state belongs to the loop. A call made on the loop acts at once; one made elsewhere (a
// handler on the pool, a producer thread of a detached reply) is queued in the reply's mailbox
// and carried out on the loop, in the order that thread made its calls and before any later
// call made on the loop. Nothing waits for the loop: a call from elsewhere answers from what it
// can see at once (a client gone, a reply ended).
class Reply final : public ResponseWriter, public ResponseStream, public std::enable_shared_from_this<Reply> {
 public:
  // ctx is the request's own context, or (for handlers on the loop) the server's, from which a
  // detached reply makes one of its own.
  Reply(std::weak_ptr<Session> s, bool head, unsigned version, bool keep_alive, std::shared_ptr<const std::atomic<bool>> closing,
        Ctx ctx, CancelFn cancel)
      : session_(std::move(s)),
        head_(head),
        version_(version),
        keep_alive_(keep_alive),
        closing_(std::move(closing)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {
    headers_.reserve(4);
  }

  void SetHeader(const std::string& name, const std::string& value) override {
    if (!here()) return later([name, value](Reply& r) { r.SetHeader(name, value); });
    if (status_ != 0) return;
    for (auto& h : headers_) {
      if (nameIs(h.first, name)) {
        h.second = value;
        return;
      }
    }
    headers_.emplace_back(name, value);
  }

  void DelHeader(const std::string& name) override {
    if (!here()) return later([name](Reply& r) { r.DelHeader(name); });
    if (status_ != 0) return;
    headers_.erase(std::remove_if(headers_.begin(), headers_.end(), [&](const auto& h) { return nameIs(h.first, name); }),
                   headers_.end());
  }

  void AddHeader(const std::string& name, const std::string& value) override {
    if (!here()) return later([name, value](Reply& r) { r.AddHeader(name, value); });
    if (status_ == 0) headers_.emplace_back(name, value);
  }

  void WriteHeader(int status) override {
    int none = 0;
    status_asked_.compare_exchange_strong(none, (status >= 100 && status <= 999) ? status : 500);
    if (!here()) return later([status](Reply& r) { r.WriteHeader(status); });
    if (status_ == 0) status_ = (status >= 100 && status <= 999) ? status : 500;
  }

  bool Write(std::string_view data) override {
    if (!here()) {
      later([d = std::string(data)](Reply& r) mutable { r.WriteOwned(std::move(d)); });
      return writable();
    }
    return write(data, [&] { buf_.append(data); });
  }

  bool WriteOwned(std::string data) override {
    if (!here()) {
      later([d = std::move(data)](Reply& r) mutable { r.WriteOwned(std::move(d)); });
      return writable();
    }
    return write(data, [&] {
      if (buf_.empty()) buf_ = std::move(data);
      else buf_.append(data);
    });
  }

  bool Flush() override {
    if (!here()) {
      later([](Reply& r) { r.Flush(); });
      return !gone_.load();
    }
    if (status_ == 0) status_ = 200;
    if (broken_) return false;
    if (ended_) return true;
    push(pieceOf());
    return !broken_;
  }

  void Flush(std::function<void(bool)> done) override {
    if (!here()) return later([done = std::move(done)](Reply& r) mutable { r.Flush(std::move(done)); });
    if (status_ == 0) status_ = 200;
    if (broken_ || ended_) {
      // Later, not from inside the call: a producer that writes again from done must not recurse.
      if (done) loop::Post([done = std::move(done), ok = !broken_] { done(ok); });
      return;
    }
    Out out = pieceOf();
    out.done = std::move(done);
    push(std::move(out));
  }

  void WriteBorrowed(std::string_view data, std::function<void(bool)> done) override {
    // Off the loop, for a HEAD request, or once the body cannot go out, it is a write and a flush.
    if (!here() || data.empty() || head_ || (status_ != 0 && !bodyAllowed()) || broken_ || ended_) {
      Write(data);
      return Flush(std::move(done));
    }
    if (status_ == 0) status_ = 200;
    body_len_ += data.size();
    // The head the first time and anything written before go first.
    Out out = pieceOf();
    if (!out.body.empty()) {
      push(std::move(out));
      out = Out();
      if (broken_) {
        if (done) loop::Post([done = std::move(done)] { done(false); });
        return;
      }
    }
    if (chunked_) {
      appendChunkSize(out.head, data.size());
      out.body = "\r\n";
    }
    out.borrowed = data;
    out.done = std::move(done);
    push(std::move(out));
  }

  std::shared_ptr<ResponseStream> Detach() override {
    // A handler off the loop has a context of its own already; one on the loop gets it here.
    if (!here()) {
      later([](Reply& r) { r.detached_ = true; });
      return shared_from_this();
    }
    detached_ = true;
    if (!cancel_) std::tie(ctx_, cancel_) = WithCancel(ctx_);
    return shared_from_this();
  }

  void End() override {
    finishing_.store(true);
    if (!here()) return later([](Reply& r) { r.End(); });
    if (ended_) return;
    ended_ = true;
    push(finalOf());
  }

  void Abort() override {
    finishing_.store(true);
    if (!here()) return later([](Reply& r) { r.Abort(); });
    if (ended_) return;
    ended_ = true;
    keep_alive_ = false;
    Out out;
    if (!head_) {
      if (status_ == 0) status_ = 502;
      out = pieceOf();
    }
    out.abort = true;
    push(std::move(out));
  }

  const Ctx& Context() const override { return ctx_; }

  // Makes a finished reply ready for the connection's next request (loop; nothing else holds it).
  void Reuse(bool head, unsigned version, bool keep_alive, Ctx ctx, CancelFn cancel) {
    head_ = head;
    version_ = version;
    keep_alive_ = keep_alive;
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    headers_.clear();
    status_ = 0;
    header_sent_ = chunked_ = broken_ = ended_ = detached_ = false;
    gone_.store(false);
    finishing_.store(false);
    status_asked_.store(0);
    body_len_ = 0;
    buf_.clear();
    if (buf_.capacity() > (16 << 10)) buf_.shrink_to_fit();
  }

  // The handler returned; from wherever it ran.
  void HandlerReturned(bool threw) {
    if (!here()) return later([threw](Reply& r) { r.HandlerReturned(threw); });
    if (threw) {
      if (auto s = session_.lock()) s->HandlerFailed();
      return;
    }
    if (!detached_) End();
  }

  // The rest is for the session, on the loop.
  void Cancel() {
    if (auto cancel = cancel_) cancel();
  }
  void MarkBroken() {
    broken_ = true;
    gone_.store(true);
  }
  std::shared_ptr<Session> SessionOf() const { return session_.lock(); }
  bool Open() const { return !ended_; }
  bool KeepAlive() const { return keep_alive_ && !broken_; }

 private:
  // True on the loop, once the calls queued from elsewhere have been carried out.
  bool here() {
    if (!loop::OnLoop()) return false;
    if (queued_.load(std::memory_order_acquire) && !in_mailbox_) runMailbox();
    return true;
  }

  void later(std::function<void(Reply&)> call) {
    bool post;
    {
      std::lock_guard l(mailbox_mu_);
      post = mailbox_.empty();
      mailbox_.push_back(std::move(call));
      queued_.store(true, std::memory_order_release);
    }
    if (post) loop::Post([self = shared_from_this()] { self->runMailbox(); });
  }

  void runMailbox() {
    std::vector<std::function<void(Reply&)>> calls;
    {
      std::lock_guard l(mailbox_mu_);
      calls.swap(mailbox_);
      queued_.store(false, std::memory_order_relaxed);
    }
    in_mailbox_ = true;
    for (auto& c : calls) c(*this);
    in_mailbox_ = false;
  }

  // What a call off the loop can tell at once: false once the client is gone, the reply ended
  // or its status allows no body.
  bool writable() {
    int none = 0;
    status_asked_.compare_exchange_strong(none, 200);
    int status = status_asked_.load();
    return !gone_.load() && !finishing_.load() && status >= 200 && status != 204 && status != 304;
  }

  template <class Append>
  bool write(std::string_view data, Append append) {
    if (status_ == 0) status_ = 200;
    if (broken_ || ended_ || !bodyAllowed()) return false;
    body_len_ += data.size();
    if (head_) return true;
    append();
    if (!header_sent_ && buf_.size() <= kAutoFlushBytes) return true;
    push(pieceOf());
    return !broken_;
  }

  bool bodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }
  bool fixedLength() const {
    return std::any_of(headers_.begin(), headers_.end(), [](const auto& h) { return nameIs(h.first, "Content-Length"); });
  }

  std::string headOf(std::optional<size_t> content_length, bool chunked) {
    if (closing_->load()) keep_alive_ = false;
    std::string h;
    size_t need = 96;
    for (const auto& [k, v] : headers_) need += k.size() + v.size() + 4;
    h.reserve(need);
    h.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char num[24];
    h.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, status_).ptr - num));
    h.push_back(' ');
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status_)));
    if (reason.empty()) h.append("Unknown");
    else h.append(reason.data(), reason.size());
    h.append("\r\n");
    std::string_view connection;
    for (const auto& [k, v] : headers_) {
      // The transport decides how the body is framed and whether the connection stays.
      if (nameIs(k, "Connection")) {
        connection = v;
        continue;
      }
      if (!validName(k) || nameIs(k, "Transfer-Encoding")) continue;
      if (nameIs(k, "Content-Length") && !bodyAllowed()) continue;
      h.append(k).append(": ");
      // Line breaks in a value would start a header or a body of their own.
      size_t at = h.size();
      h.append(v);
      for (size_t i = at; i < h.size(); ++i) {
        if (h[i] == '\r' || h[i] == '\n' || h[i] == '\0') h[i] = ' ';
      }
      h.append("\r\n");
    }
    if (chunked) h.append("Transfer-Encoding: chunked\r\n");
    if (content_length) {
      h.append("Content-Length: ");
      h.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, *content_length).ptr - num));
      h.append("\r\n");
    }
    if (!keep_alive_) h.append("Connection: close\r\n");
    else if (version_ == 10 || text::EqualFold(text::TrimSpace(connection), "keep-alive")) h.append("Connection: keep-alive\r\n");
    h.append("\r\n");
    return h;
  }

  // What a flush sends: the head the first time (the body then streams), and the body so far.
  Out pieceOf() {
    Out out;
    if (!header_sent_) {
      header_sent_ = true;
      bool stream = !fixedLength() && bodyAllowed() && !head_;
      if (stream && version_ >= 11) chunked_ = true;
      else if (stream) keep_alive_ = false;  // the end of the body is the end of the connection
      std::optional<size_t> length;
      if (head_ && !fixedLength() && bodyAllowed()) length = body_len_;
      out.head = headOf(length, chunked_);
    }
    if (!buf_.empty()) {
      if (chunked_) {
        // The chunk's frame goes around the body; the body itself is not copied.
        appendChunkSize(out.head, buf_.size());
        out.owned = std::move(buf_);
        out.body = "\r\n";
      } else {
        out.body = std::move(buf_);
      }
      buf_.clear();
    }
    return out;
  }

  // What completes the reply.
  Out finalOf() {
    if (status_ == 0) status_ = 200;
    Out out;
    out.last = true;
    if (!header_sent_) {
      header_sent_ = true;
      std::optional<size_t> length;
      if (!fixedLength() && bodyAllowed()) length = head_ ? body_len_ : buf_.size();
      out.head = headOf(length, false);
      if (!head_) out.body = std::move(buf_);
    } else if (chunked_) {
      if (!buf_.empty()) {
        appendChunkSize(out.head, buf_.size());
        out.owned = std::move(buf_);
        out.body = "\r\n";
      }
      out.body += "0\r\n\r\n";
    } else if (!head_) {
      out.body = std::move(buf_);
    }
    buf_.clear();
    return out;
  }

  // Hands out to the connection (loop); a failure shows in broken_ and in out's done.
  void push(Out out) {
    if (auto s = session_.lock()) {
      out.from = this;
      s->Send(std::move(out));
      return;
    }
    MarkBroken();
    if (out.done) out.done(false);
  }

  // Loop only.
  std::weak_ptr<Session> session_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  // The server stops: this reply is the connection's last. Part of the server's state, which
  // the reply keeps: its last steps may run after the server and the connection have gone.
  std::shared_ptr<const std::atomic<bool>> closing_;
  Ctx ctx_;  // set before the reply is handed to anything off the loop
  CancelFn cancel_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool ended_ = false;
  bool detached_ = false;
  size_t body_len_ = 0;
  std::string buf_;
  bool in_mailbox_ = false;

  // Seen from any thread.
  std::atomic<bool> gone_{false};       // the client is gone (broken_, for calls off the loop)
  std::atomic<bool> finishing_{false};  // End or Abort was called
  std::atomic<int> status_asked_{0};    // the first status a caller chose, 200 by a write
  std::mutex mailbox_mu_;               // guards mailbox_ only, never the reply's state
  std::vector<std::function<void(Reply&)>> mailbox_;
  std::atomic<bool> queued_{false};     // mailbox_ holds calls
};

// ---- the streamed request body ------------------------------------------------------------------

namespace {

class StreamReader final : public BodyReader {
 public:
  explicit StreamReader(std::weak_ptr<Session> s) : s_(std::move(s)) {}
  void Read(std::function<void(const Error&, std::string_view)> fn) override {
    loop::Post([s = s_, fn = std::move(fn)] {
      if (auto session = s.lock()) session->ReadBody(fn);
      else fn(Error::New("connection closed"), {});
    });
  }

 private:
  std::weak_ptr<Session> s_;
};

}  // namespace

// ---- the session --------------------------------------------------------------------------------

Session::Session(std::shared_ptr<Server::State> srv, Socket sock)
    : srv_(std::move(srv)), sock_(std::move(sock)), buf_(srv_->limits.max_header_bytes + 8192) {}

Session::~Session() {
  // Every way out goes through Close or TakeOver; this is the net under them. Sessions end on
  // the loop, where the server's books are kept.
  if (phase_ != Phase::Closed && loop::OnLoop()) {
    endRequest();
    srv_->sessionEnded(this);
  }
  if (loop::OnLoop()) srv_->sessionGone();
  else loop::Post([srv = srv_] { srv->sessionGone(); });
}

void Session::Start() {
  beast::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(ep);
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);  // the head is read by hand, only once bytes are there
  head_timer_ = srv_->time->NewTimer();
  readHead();
}

bool Session::Idle() const { return phase_ == Phase::Head && buf_.size() == 0; }

void Session::EndOpenEnded() {
  if (phase_ == Phase::Handler && dispatch_.open_ended && reply_) reply_->Cancel();
}

std::optional<Clock::time_point> Session::ReadingSince() const {
  if (phase_ != Phase::Head && phase_ != Phase::Body) return std::nullopt;
  return head_start_;
}

void Session::readHead() {
  phase_ = Phase::Head;
  head_.emplace();
  head_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->limits.max_header_bytes, UINT32_MAX)));
  // The route decides, once it is known (none as a limit does not work for announced lengths).
  head_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // One wake-up per time-out period at most, not a timer operation per request: the timer
  // looks at the deadline when it fires and goes again if the connection has moved on.
  head_start_ = srv_->time->Now();
  head_deadline_ = head_start_ + srv_->limits.head_timeout;
  if (!head_timer_armed_) armHeadTimer();
  parseHead();
}

// The head is read as it arrives: the socket is waited on with no buffer, and then only the
// bytes it holds are taken.
void Session::waitHead() {
  reading_ = true;
  sock_.async_wait(Socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
    self->reading_ = false;
    self->onHeadReadable(ec);
  });
}

void Session::onHeadReadable(beast::error_code ec) {
  if (phase_ == Phase::Closed) return;
  if (!ec) {
    size_t room = buf_.max_size() - buf_.size();
    size_t want = std::clamp<size_t>(sock_.available(ec), 1, std::clamp<size_t>(room, 1, kHeadRead));
    size_t n = ec ? 0 : sock_.read_some(buf_.prepare(want), ec);
    buf_.commit(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitHead();
    if (ec == asio::error::eof) {
      if (head_->got_some()) head_->put_eof(ec);
      else ec = bhttp::error::end_of_stream;
    }
  }
  if (ec) return onHead(ec);
  parseHead();
}

void Session::parseHead() {
  if (buf_.size() == 0) return waitHead();
  beast::error_code ec;
  buf_.consume(head_->put(buf_.data(), ec));
  if (ec == bhttp::error::need_more) {
    if (buf_.size() >= buf_.max_size()) return onHead(bhttp::error::buffer_overflow);
    // More of a long head is there already: taken now, a piece at a time.
    if (sock_.available(ec) > 0 && !ec) return onHeadReadable({});
    return waitHead();
  }
  onHead(ec);
}

void Session::armHeadTimer() {
  head_timer_armed_ = true;
  head_timer_->Arm(head_deadline_, [w = weak_from_this()] {
    auto s = w.lock();
    if (!s) return;
    s->head_timer_armed_ = false;
    // The deadline covers the head and a whole body; a later head read arms it again.
    if (s->phase_ != Phase::Head && s->phase_ != Phase::Body) return;
    if (s->srv_->time->Now() >= s->head_deadline_) return s->Close();
    s->armHeadTimer();
  });
}

void Session::onHead(const beast::error_code& ec) {
  if (phase_ == Phase::Closed) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        buf_.size() == 0) {
      return Close();
    }
    return refuse(400, "400 Bad Request");
  }
  {
    std::lock_guard l(srv_->mu);
    if (srv_->stopping) return Close();
  }
  auto& h = head_->get();
  if (!transferEncodingUsable(h)) return refuse(400, "400 Bad Request");

  // The previous request's record is reused when nothing else holds it any more.
  std::shared_ptr<Request> req = std::move(spare_req_);
  if (req && req.use_count() == 1) {
    clearRequest(*req);
  } else {
    req = std::make_shared<Request>();
  }
  req->method = std::string(h.method_string());
  std::string_view target = h.target();
  // Absolute-form targets ("http://host/path") name the path after the authority.
  if (text::HasPrefix(target, "http://") || text::HasPrefix(target, "https://")) {
    size_t scheme_end = target.find("//") + 2;
    size_t slash = target.find('/', scheme_end);
    size_t q = target.find('?', scheme_end);
    if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) {
      target = q == std::string_view::npos ? std::string_view("/") : target.substr(q);
      if (text::HasPrefix(target, "?")) req->path = "/";
    } else {
      target = target.substr(slash);
    }
  }
  size_t q = target.find('?');
  if (req->path.empty()) req->path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
  for (const auto& f : h) {
    std::string name(f.name_string());
    std::string value(f.value());
    req->headers.emplace(text::ToLower(name), value);
    req->fields.emplace_back(std::move(name), std::move(value));
  }
  req->remote_addr = remote_;
  req->version = h.version() == 10 ? 10 : 11;
  keep_alive_ = h.keep_alive() && !srv_->closing.load();
  // HTTP/1.0 has no transfer codings: a peer that sends one frames its messages in a way we
  // cannot trust for a next request.
  if (h.version() < 11 && h.count(bhttp::field::transfer_encoding) > 0) keep_alive_ = false;
  req_ = std::move(req);
  dispatch_ = srv_->router(*req_);
  if (!dispatch_.handler) return refuse(404, "404 page not found");
  if (dispatch_.head_only) {
    // Nothing of the body is read (or asked for with "100 Continue"): the connection ends
    // after the reply.
    if (!head_->is_done()) {
      body_unread_ = true;
      keep_alive_ = false;
    }
    return dispatch();
  }

  bool expect_continue = !head_->is_done() && h.version() >= 11 &&
                         text::EqualFold(std::string_view(h[bhttp::field::expect]), "100-continue");
  if (dispatch_.stream_body) {
    stream_ = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>(std::move(*head_));
    head_.reset();
    stream_->body_limit(std::numeric_limits<std::uint64_t>::max());
    req_->body_reader = std::make_shared<StreamReader>(weak_from_this());
    if (expect_continue) Send(Out{"HTTP/1.1 100 Continue\r\n\r\n", "", nullptr, false});
    return dispatch();
  }
  auto announced = head_->content_length();
  if (announced && *announced > srv_->limits.max_body_bytes) return refuse(413, "413 Request Entity Too Large");
  if (head_->is_done()) return dispatch();
  whole_ = std::make_unique<bhttp::request_parser<bhttp::string_body>>(std::move(*head_));
  head_.reset();
  whole_->body_limit(srv_->limits.max_body_bytes);
  if (expect_continue) Send(Out{"HTTP/1.1 100 Continue\r\n\r\n", "", nullptr, false});
  phase_ = Phase::Body;
  reading_ = true;
  bhttp::async_read(sock_, buf_, *whole_, [self = shared_from_this()](const beast::error_code& ec, size_t) {
    self->reading_ = false;
    self->onBody(ec);
  });
}

void Session::onBody(const beast::error_code& ec) {
  if (phase_ == Phase::Closed) return;
  if (ec) {
    if (ec == bhttp::error::body_limit) return refuse(413, "413 Request Entity Too Large");
    if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == asio::error::operation_aborted) {
      return Close();
    }
    return refuse(400, "400 Bad Request");
  }
  req_->body = std::move(whole_->get().body());
  whole_.reset();
  dispatch();
}

void Session::dispatch() {
  // A server that stops starts no more handlers: its owner may be gone.
  if (!srv_->handlerBegan()) return Close();
  phase_ = Phase::Handler;
  reply_done_ = false;
  in_request_ = true;
  srv_->requestBegan();
  Ctx ctx = srv_->base;
  CancelFn cancel;
  // A handler on the loop runs to its end before the connection is looked at again: its own
  // context would only cost time. The pool's handlers may wait, and need to see the client go.
  if (!dispatch_.on_loop) std::tie(ctx, cancel) = WithCancel(srv_->base);
  req_->ctx = ctx;
  std::shared_ptr<Reply> reply = std::move(spare_reply_);
  if (reply && reply.use_count() == 1) {
    reply->Reuse(req_->method == "HEAD", req_->version, keep_alive_, ctx, std::move(cancel));
  } else {
    reply = std::make_shared<Reply>(weak_from_this(), req_->method == "HEAD", req_->version, keep_alive_,
                                    std::shared_ptr<const std::atomic<bool>>(srv_, &srv_->closing), ctx, std::move(cancel));
  }
  reply_ = reply;
  auto req = req_;
  const Handler* handler = dispatch_.handler;
  if (dispatch_.on_loop) {
    bool threw = false;
    try {
      (*handler)(*req, *reply);
    } catch (const std::exception& e) {
      threw = true;
      logger::Error("HTTP handler failed", {{"path", req->path}, {"error", std::string(e.what())}});
    } catch (...) {
      threw = true;
      logger::Error("HTTP handler failed", {{"path", req->path}, {"error", "unknown exception"}});
    }
    reply->HandlerReturned(threw);
    // Replies made at once need no watch for the client going away.
    if (phase_ == Phase::Handler && !reply_done_ && reply->Open()) {
      hold_ = shared_from_this();  // a detached reply keeps its connection, whatever it waits for
      // A streamed request without a body is read to its end already: a client that goes
      // away while its reply is made is seen at once.
      if (!stream_ || stream_->is_done()) watch();
    }
    return;
  }
  hold_ = shared_from_this();  // the request keeps its connection, whatever it waits for
  {
    // The handler holds the server's state, and with it the router and what the router holds
    // (the handler itself among it), until it returns, even when the server has gone meanwhile.
    bool queued = loop::Blocking([srv = srv_, handler, req, reply] {
      static_cast<void>(srv);
      bool threw = false;
      try {
        (*handler)(*req, *reply);
      } catch (const std::exception& e) {
        threw = true;
        logger::Error("HTTP handler failed", {{"path", req->path}, {"error", std::string(e.what())}});
      } catch (...) {
        threw = true;
        logger::Error("HTTP handler failed", {{"path", req->path}, {"error", "unknown exception"}});
      }
      reply->HandlerReturned(threw);
    });
    if (!queued) {
      logger::Error("HTTP handler failed", {{"path", req->path}, {"error", "no thread to run it"}});
      return reply->HandlerReturned(true);
    }
  }
  // The pending read notices a client that goes away while the reply is made.
  if (phase_ == Phase::Handler && !reply_done_ && !stream_) watch();
}

void Session::watch() {
  if (reading_ || phase_ != Phase::Handler || peer_gone_ || buf_.size() + kWatchRead > buf_.max_size()) return;
  reading_ = watching_ = true;
  // Waited on without a read: a read tried at once finds nothing in nearly every request, and
  // costs a call to the system each time.
  sock_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    size_t n = 0;
    if (!ec && self->phase_ != Phase::Closed) n = self->sock_.read_some(self->buf_.prepare(kWatchRead), ec);
    self->onWatch(ec, n);
  });
}

void Session::onWatch(const beast::error_code& ec, size_t n) {
  reading_ = watching_ = false;
  if (phase_ == Phase::Closed) return;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return watch();
  if (!ec) {
    buf_.commit(n);  // the start of a pipelined request, kept for later
    if (reply_done_) return next();
    return watch();
  }
  if (ec == asio::error::operation_aborted) {
    if (reply_done_) next();
    return;
  }
  peerGone();
}

void Session::peerGone() {
  peer_gone_ = true;
  keep_alive_ = false;
  // The handler learns through its context and its writes; what it still sends goes out, for a
  // client that only half-closed.
  if (reply_) {
    reply_->MarkBroken();
    reply_->Cancel();
  }
  if (reply_done_) Close();
}

void Session::Send(Out out) {
  if (phase_ == Phase::Closed) {
    if (out.from && reply_.get() == out.from) reply_->MarkBroken();
    if (out.done) out.done(false);
    return;
  }
  out_.push_back(std::move(out));
  writeNext();
}

void Session::writeNext() {
  if (writing_ || out_.empty()) return;
  writing_ = true;
  Out& o = out_.front();
  std::array<asio::const_buffer, 4> bufs{asio::buffer(o.head), asio::buffer(o.borrowed.data(), o.borrowed.size()),
                                         asio::buffer(o.owned), asio::buffer(o.body)};
  asio::async_write(sock_, bufs, [self = shared_from_this()](const beast::error_code& ec, size_t) {
    self->onWritten(ec);
  });
}

void Session::onWritten(const beast::error_code& ec) {
  writing_ = false;
  Out o = std::move(out_.front());
  out_.pop_front();
  if (ec) {
    if (o.from && reply_.get() == o.from) reply_->MarkBroken();
    if (o.done) o.done(false);
    return Close();
  }
  if (o.done) o.done(true);
  if (o.abort) {
    if (o.from && reply_.get() == o.from) reply_->MarkBroken();
    return Close();
  }
  if (o.last) replyComplete();
  writeNext();
}

void Session::replyComplete() {
  bool keep = keep_alive_ && reply_ && reply_->KeepAlive() && !srv_->closing.load() && !peer_gone_;
  endRequest();
  if (body_unread_ && !peer_gone_) return lingerClose();
  if (!keep) return Close();
  reply_done_ = true;
  // A streamed body the handler did not read to its end leaves the connection out of step.
  if (stream_ && !stream_->is_done()) return Close();
  if (watching_) {
    sock_.cancel();  // the watch completes as aborted, or with the next request's bytes; both go on
    return;
  }
  next();
}

void Session::next() {
  reply_done_ = false;
  spare_reply_ = std::move(reply_);
  spare_req_ = std::move(req_);
  stream_.reset();
  dispatch_ = Dispatch{};
  // What the request used goes back before the connection waits for another: its parser,
  // its read buffers and the large parts of its record.
  head_.reset();
  if (spare_req_ && spare_req_.use_count() == 1) clearRequest(*spare_req_);
  if (buf_.size() == 0) buf_.shrink_to_fit();
  std::string().swap(piece_);
  readHead();
}

void Session::endRequest() {
  if (reply_) reply_->Cancel();  // the request is over: its context ends
  if (!in_request_) return;
  in_request_ = false;
  srv_->requestEnded();
  // Released last, from a loop step that holds the session anyway.
  if (hold_) loop::Post([self = std::move(hold_)] {});
}

void Session::HandlerFailed() {
  // A handler that failed half-way leaves no reply to complete: the connection goes.
  Close();
}

void Session::ReadBody(std::function<void(const Error&, std::string_view)> fn) {
  if (phase_ == Phase::Closed || !stream_) return fn(Error::New("connection closed"), {});
  if (stream_->is_done()) {
    fn(Error(), {});
    watch();
    return;
  }
  if (reading_) return fn(Error::New("body read already in progress"), {});
  piece_.resize(kBodyPiece);
  stream_->get().body().data = piece_.data();
  stream_->get().body().size = piece_.size();
  reading_ = true;
  // A client that stops sending its body loses the connection after the head's period.
  head_timer_armed_ = false;
  head_timer_->ArmAfter(srv_->limits.head_timeout, [w = weak_from_this()] {
    if (auto s = w.lock(); s && s->reading_ && !s->watching_) s->Close();
  });
  bhttp::async_read(sock_, buf_, *stream_,
                    [self = shared_from_this(), fn = std::move(fn)](beast::error_code ec, size_t) {
                      self->reading_ = false;
                      self->head_timer_->Cancel();
                      if (ec == bhttp::error::need_buffer) ec = {};
                      if (ec) {
                        fn(Error::New("read body: " + text::ToLower(ec.message())), {});
                        return self->peerGone();
                      }
                      size_t n = self->piece_.size() - self->stream_->get().body().size;
                      if (n == 0 && self->stream_->is_done()) {
                        fn(Error(), {});
                        return self->watch();
                      }
                      fn(Error(), std::string_view(self->piece_.data(), n));
                    });
}

void Session::refuse(unsigned status, std::string_view text) {
  // A plain-text reply from the server itself (bad requests, limits), after which it closes.
  phase_ = Phase::Body;
  std::string body(text);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(bhttp::obsolete_reason(bhttp::int_to_status(status))) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  Send(Out{std::move(head), std::move(body),
           [w = weak_from_this()](bool ok) {
             auto s = w.lock();
             if (!s) return;
             if (ok) s->lingerClose();
             else s->Close();
           },
           false});
}

void Session::lingerClose() {
  // Half-closes and reads what the client still sends, briefly, so that it sees the reply.
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  head_timer_->ArmAfter(kLingerTime, [self = shared_from_this()] { self->Close(); });
  drainThenClose(std::make_shared<size_t>(0));
}

void Session::drainThenClose(std::shared_ptr<size_t> drained) {
  if (phase_ == Phase::Closed) return;
  piece_.resize(16384);
  sock_.async_read_some(asio::buffer(piece_), [self = shared_from_this(), drained](const beast::error_code& ec, size_t n) {
    *drained += n;
    if (ec || *drained >= kLingerDrainBytes) return self->Close();
    self->drainThenClose(drained);
  });
}

std::optional<std::pair<tcp::socket, std::string>> Session::TakeOver() {
  if (phase_ != Phase::Handler || handed_over_ || writing_ || !out_.empty()) return std::nullopt;
  if (reading_) sock_.cancel();
  handed_over_ = true;
  beast::error_code ec;
  sock_.non_blocking(false, ec);  // the new owner reads as it pleases
  std::string buffered(static_cast<const char*>(buf_.data().data()), buf_.size());
  buf_.consume(buf_.size());
  endRequest();
  phase_ = Phase::Closed;
  head_timer_->Cancel();
  head_timer_armed_ = false;
  srv_->sessionEnded(this);
  return std::make_pair(tcp::socket(std::move(sock_)), std::move(buffered));
}

void Session::Close() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  if (head_timer_) head_timer_->Cancel();
  if (reply_) reply_->Cancel();
  endRequest();
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  while (!out_.empty() && !writing_) {
    Out o = std::move(out_.front());
    out_.pop_front();
    if (o.from && reply_.get() == o.from) reply_->MarkBroken();
    if (o.done) o.done(false);
  }
  srv_->sessionEnded(this);
}

std::optional<Upgraded> TakeConnection(ResponseWriter& w) {
  auto* reply = dynamic_cast<Reply*>(&w);
  if (!reply || !loop::OnLoop()) return std::nullopt;
  auto s = reply->SessionOf();
  if (!s) return std::nullopt;
  auto taken = s->TakeOver();
  if (!taken) return std::nullopt;
  return Upgraded{std::move(taken->first), std::move(taken->second)};
}

}  // namespace kavro::http
