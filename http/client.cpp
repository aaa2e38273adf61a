#include "http/client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/clock.h"
#include "core/init.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/proxy.h"

namespace kavro::http {

namespace {

namespace asio = boost::asio;

// Idle connections kept for reuse, and how long one may sit unused before it is dropped.
constexpr long kMaxCachedConnections = 100;
constexpr long kMaxConnectionAgeSeconds = 90;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

long millis(Duration d) {
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// The scheme as a URL names it ("" when it names none); the URL itself is libcurl's to parse.
std::string schemeOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string_view s = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return "";
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return text::ToLower(s);
}

class Xfer;

// The multi handle and the descriptors it watches; loop only.
// The client's transfers and kept handles, as the loop last counted them: readable from any
// thread without waiting for the loop.
std::atomic<size_t> active_count{0}, spare_count{0};

class Multi {
 public:
  Multi() : m_(curl_multi_init()), timer_(SystemTime().NewTimer()), trim_(SystemTime().NewTimer()) {
    curl_multi_setopt(m_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(m_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(m_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  }

  static Multi& Get() {
    static Multi* m = [] {
      InitLibraries();
      return new Multi();  // never destroyed: the loop may still run its callbacks at exit
    }();
    return *m;
  }

  void Add(std::shared_ptr<Xfer> x);
  void Remove(CURL* e);

  // Handles are kept for the next transfer (reset, with their caches and buffers) instead of
  // being made afresh for each request: as many as run at once, up to a bound. Once no transfer
  // has run for a while the spares go down to one, so that an idle agent holds no buffers of a
  // burst; a busy one neither makes nor frees a handle per request.
  CURL* Take() {
    ++taken_;
    if (spare_.empty()) return curl_easy_init();
    CURL* e = spare_.back();
    spare_.pop_back();
    count();
    return e;
  }
  void Give(CURL* e) {
    curl_easy_reset(e);
    // A reset handle would otherwise save and restore SIGPIPE's disposition when it is freed.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (spare_.size() >= kSpareHandles) {
      curl_easy_cleanup(e);
    } else {
      spare_.push_back(e);
    }
    count();
    if (xfers_.empty() && spare_.size() > 1 && !trimming_) armTrim();
  }
  void Act(curl_socket_t s, int ev);

 private:
  // A descriptor libcurl watches. A connection's socket stays registered with the loop's
  // reactor from its opening until libcurl closes it, so a transfer that pauses and resumes (a
  // streamed body does every 32 KiB) costs no change of the registration.
  struct Watch {
    Watch(uint64_t g, bool o) : d(loop::IO()), gen(g), ours(o) {}
    // Registered with the reactor; nothing when that fails (no exception may cross libcurl).
    static std::unique_ptr<Watch> Make(curl_socket_t s, uint64_t g, bool ours) {
      auto w = std::make_unique<Watch>(g, ours);
      boost::system::error_code ec;
      w->d.assign(s, ec);
      if (ec) return nullptr;
      return w;
    }
    asio::posix::stream_descriptor d;
    int want = 0;
    bool rd = false, wr = false;
    uint64_t gen;  // waits started under another number were cancelled
    bool ours;     // made by onOpen: libcurl closes it through onClose
  };

  // Cancels the socket's waits; the callbacks of those find their number gone.
  void quiet(Watch& w) {
    boost::system::error_code ec;
    w.d.cancel(ec);
    w.gen = ++gen_;
    w.want = 0;
    w.rd = w.wr = false;
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    auto it = self->watches_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it == self->watches_.end()) return 0;
      self->quiet(*it->second);
      // libcurl's own descriptors (the resolver's) are closed without telling: they leave now.
      if (!it->second->ours) {
        it->second->d.release();
        self->watches_.erase(it);
      }
      return 0;
    }
    if (it == self->watches_.end()) {
      auto w = Watch::Make(s, ++self->gen_, false);
      if (!w) return -1;
      it = self->watches_.emplace(s, std::move(w)).first;
    }
    it->second->want = what;
    self->arm(s);
    return 0;
  }

 public:
  // The sockets of connections are made and closed through these, so that a socket stays
  // registered for as long as it is open.
  static curl_socket_t onOpen(void* userp, curlsocktype, curl_sockaddr* a) {
    auto* self = static_cast<Multi*>(userp);
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto w = Watch::Make(fd, ++self->gen_, true);
    if (!w) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    self->watches_[fd] = std::move(w);
    return fd;
  }
  static int onClose(void* userp, curl_socket_t s) {
    auto* self = static_cast<Multi*>(userp);
    auto it = self->watches_.find(s);
    if (it != self->watches_.end()) {
      self->quiet(*it->second);
      it->second->d.release();  // closed below
      self->watches_.erase(it);
    }
    return ::close(s) == 0 ? 0 : 1;
  }

 private:
  static int onTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    if (timeout_ms < 0) {
      self->timer_->Cancel();
      return 0;
    }
    // Never from inside libcurl: the timer's callback runs from the loop. "At once" is a step
    // of the loop (one for any number of such requests), not a timer.
    if (timeout_ms == 0) {
      self->timer_->Cancel();
      if (!self->due_) {
        self->due_ = true;
        loop::Post([self] {
          self->due_ = false;
          self->Act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    self->timer_->ArmAfter(std::chrono::milliseconds(timeout_ms), [self] { self->Act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }

  // The loop's reactor reports edges; libcurl wants levels. A descriptor that is still ready
  // after libcurl had its turn gets another turn at once instead of a wait for an edge that
  // will not come.
  void arm(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    Watch& w = *it->second;
    pollfd p{s, 0, 0};
    if (w.want & CURL_POLL_IN) p.events |= POLLIN;
    if (w.want & CURL_POLL_OUT) p.events |= POLLOUT;
    if (p.events == 0) return;
    if (::poll(&p, 1, 0) > 0 && p.revents) {
      int ev = 0;
      if (p.revents & (POLLIN | POLLHUP)) ev |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
      if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
      loop::Post([this, s, ev] { Act(s, ev); });
      return;
    }
    if ((w.want & CURL_POLL_IN) && !w.rd) {
      w.rd = true;
      w.d.async_wait(asio::posix::stream_descriptor::wait_read, [this, s, gen = w.gen](const boost::system::error_code& ec) {
        auto it = watches_.find(s);
        if (it == watches_.end() || it->second->gen != gen) return;
        it->second->rd = false;
        if (!ec) Act(s, CURL_CSELECT_IN);
      });
    }
    if ((w.want & CURL_POLL_OUT) && !w.wr) {
      w.wr = true;
      w.d.async_wait(asio::posix::stream_descriptor::wait_write, [this, s, gen = w.gen](const boost::system::error_code& ec) {
        auto it = watches_.find(s);
        if (it == watches_.end() || it->second->gen != gen) return;
        it->second->wr = false;
        if (!ec) Act(s, CURL_CSELECT_OUT);
      });
    }
  }

  // One wake-up per quiet period at most: the spares go when no transfer began since the arm.
  void armTrim() {
    trimming_ = true;
    trim_->ArmAfter(kSpareLinger, [this, seen = taken_] {
      trimming_ = false;
      if (!xfers_.empty() || taken_ != seen) {
        if (spare_.size() > 1) armTrim();
        return;
      }
      while (spare_.size() > 1) {
        curl_easy_cleanup(spare_.back());
        spare_.pop_back();
      }
      count();
    });
  }

  void collect();
  // Publishes the counts after a change (loop only).
  void count() {
    spare_count.store(spare_.size(), std::memory_order_relaxed);
    active_count.store(xfers_.size(), std::memory_order_relaxed);
  }

  static constexpr size_t kSpareHandles = 16;
  static constexpr Duration kSpareLinger = std::chrono::seconds(2);
  CURLM* m_;
  std::unique_ptr<Timer> timer_;
  bool due_ = false;  // a timeout step is posted
  std::unique_ptr<Timer> trim_;
  bool trimming_ = false;
  uint64_t taken_ = 0;  // handles handed out so far
  uint64_t gen_ = 0;    // numbers the sockets' rounds of waits
  std::vector<CURL*> spare_;
  std::unordered_map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Xfer>> xfers_;
};

class Xfer final : public Transfer, public std::enable_shared_from_this<Xfer> {
 public:
  Xfer(Ctx ctx, Outgoing req, Done done) : ctx_(std::move(ctx)), req_(std::move(req)), done_(std::move(done)) {}
  ~Xfer() override {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
    if (connect_to_) curl_slist_free_all(connect_to_);
  }

  CURL* easy() const { return easy_; }

  // Loop: configures the handle and hands it to the multi handle.
  void Begin() {
    if (Error err = ctx_->Err()) return finish(err);
    std::string scheme = schemeOf(req_.url);
    if (scheme != "http" && scheme != "https") {
      return finish(Error::New("unsupported protocol scheme \"" + scheme + "\""));
    }
    auto proxy = ProxyForURL(req_.url, ProcessEnv());
    if (!proxy) return finish(proxy.error());
    easy_ = Multi::Get().Take();
    if (!easy_) return finish(Error::New("create request: curl initialisation failed"));
    configure(*proxy);
    reg_ = ctx_->OnDone([w = weak_from_this()] {
      loop::Post([w] {
        if (auto self = w.lock()) self->abort();
      });
    });
    Multi::Get().Add(shared_from_this());
  }

  void Resume() override {
    loop::Post([w = weak_from_this()] {
      auto self = w.lock();
      if (!self || self->finished_ || !self->easy_) return;
      self->paused_ = false;
      curl_easy_pause(self->easy_, CURLPAUSE_CONT);
    });
  }

  void Cancel() override {
    loop::Post([w = weak_from_this()] {
      if (auto self = w.lock()) self->abort(ErrCanceled());
    });
  }

  // Loop: libcurl reports the end.
  void Completed(CURLcode rc) {
    if (finished_) return;
    if (ctx_->Done()) return finish(ctx_->Err());
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && reply_.truncated)) {
      if (reply_.status == 0) {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        reply_.status = status;
      }
      deliverHead();
      return finish(std::move(reply_));
    }
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
    text = lowerFirst(std::move(text));
    if (rc == CURLE_OPERATION_TIMEDOUT) return finish(Error::WithCause(text, ErrDeadlineExceeded()));
    finish(Error::New(text));
  }

 private:
  void configure(const std::optional<ProxyTarget>& proxy) {
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req_.ca_file.c_str());
    if (!req_.connect_to.empty()) {
      for (const auto& c : req_.connect_to) connect_to_ = curl_slist_append(connect_to_, c.c_str());
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kMaxConnectionAgeSeconds);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    if (req_.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Streamed bodies too keep libcurl's 16 KiB receive buffer: with a paused transfer's copy of
    // it and the 32 KiB a proxied reply may have in flight, each stream holds about 64 KiB.
    if (req_.follow_redirects) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    }
    // The agent's proxy rule decides; libcurl's own reading of the environment is switched off.
    if (proxy) {
      std::string url = "http://" + proxy->Authority();
      curl_easy_setopt(e, CURLOPT_PROXY, url.c_str());
      if (proxy->has_user) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
      }
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    if (!req_.interface.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, ("if!" + req_.interface).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(req_.connect_timeout));
    std::optional<Duration> limit;
    if (req_.timeout > Duration::zero()) limit = req_.timeout;
    if (auto rem = ctx_->Remaining()) limit = limit ? std::min(*limit, *rem) : *rem;
    if (limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(*limit));

    for (const auto& [name, value] : req_.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    for (const auto& name : req_.without_headers) headers_ = curl_slist_append(headers_, (name + ":").c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Xfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Xfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Multi::onOpen);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &Multi::Get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Multi::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &Multi::Get());

    const std::string& m = req_.method;
    bool has_body = req_.body_source || !req_.body.empty();
    curl_off_t size = req_.body_source ? static_cast<curl_off_t>(req_.body_size)
                                       : static_cast<curl_off_t>(req_.body.size());
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, has_body ? size : curl_off_t{0});
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Xfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
    } else if (has_body) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Xfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* self = static_cast<Xfer*>(p);
    size_t room = size * n;
    if (self->req_.body_source) {
      size_t got = self->req_.body_source(buf, room);
      if (got == kPause) {
        self->paused_ = true;
        return CURL_READFUNC_PAUSE;
      }
      return std::min(got, room);
    }
    size_t left = self->req_.body.size() - self->sent_;
    size_t take = std::min(left, room);
    std::memcpy(buf, self->req_.body.data() + self->sent_, take);
    self->sent_ += take;
    return take;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Xfer*>(p);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (text::HasPrefix(line, "HTTP/")) {
      // A new reply: an interim one (100 Continue) or a redirect is replaced by the next.
      self->reply_.headers.clear();
      auto fields = text::Fields(line);
      self->reply_.status = fields.size() >= 2 ? text::ParseInt(fields[1]).value_or(0) : 0;
    } else if (!line.empty()) {
      if ((line.front() == ' ' || line.front() == '\t') && !self->reply_.headers.empty()) {
        self->reply_.headers.back().second += " " + std::string(text::TrimSpace(line));
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        self->reply_.headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(text::TrimSpace(line.substr(colon + 1))));
      }
    }
    return size * n;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Xfer*>(p);
    std::string_view piece(data, size * n);
    self->deliverHead();
    if (self->req_.on_data) {
      // A piece taken before a pause comes again when the transfer resumes: skip it then.
      if (self->skip_ > 0) {
        size_t s = std::min(self->skip_, piece.size());
        self->skip_ -= s;
        piece.remove_prefix(s);
        if (piece.empty()) return size * n;
      }
      if (!self->req_.on_data(piece)) {
        self->skip_ = size * n;
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      return size * n;
    }
    auto& body = self->reply_.body;
    size_t room = self->req_.max_reply_bytes - std::min(self->req_.max_reply_bytes, body.size());
    if (piece.size() > room) {
      body.append(piece.substr(0, room));
      self->reply_.truncated = true;
      return 0;  // stops the transfer: the rest is not wanted
    }
    body.append(piece);
    return size * n;
  }

  void deliverHead() {
    if (head_delivered_) return;
    head_delivered_ = true;
    if (req_.on_head) req_.on_head(reply_);
  }

  void abort(Error err = Error()) {
    if (finished_) return;
    if (!err) err = ctx_->Err() ? ctx_->Err() : ErrCanceled();
    finish(err);
  }

  void finish(Result<Incoming> r) {
    if (finished_) return;
    finished_ = true;
    auto self = shared_from_this();  // the multi handle may hold the last reference
    if (reg_) {
      ctx_->Unregister(reg_);
      reg_ = 0;
    }
    if (easy_) {
      Multi::Get().Remove(easy_);
      Multi::Get().Give(std::exchange(easy_, nullptr));
    }
    // The caller's callbacks are let go with the transfer: what they hold (often the caller,
    // which holds this transfer) is released.
    req_.on_head = nullptr;
    req_.on_data = nullptr;
    req_.body_source = nullptr;
    Done done = std::move(done_);
    if (done) done(std::move(r));
  }

  Ctx ctx_;
  Outgoing req_;
  Done done_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Incoming reply_;
  size_t sent_ = 0;
  size_t skip_ = 0;
  uint64_t reg_ = 0;
  bool head_delivered_ = false;
  bool finished_ = false;
  bool paused_ = false;
};

void Multi::Add(std::shared_ptr<Xfer> x) {
  CURL* e = x->easy();
  xfers_[e] = std::move(x);
  count();
  curl_multi_add_handle(m_, e);
}

void Multi::Remove(CURL* e) {
  auto it = xfers_.find(e);
  if (it == xfers_.end()) return;
  auto keep = std::move(it->second);  // released after the handle has left the multi handle
  xfers_.erase(it);
  count();
  curl_multi_remove_handle(m_, e);
}

void Multi::Act(curl_socket_t s, int ev) {
  int running = 0;
  curl_multi_socket_action(m_, s, ev, &running);
  collect();
  if (s != CURL_SOCKET_TIMEOUT) arm(s);
}

void Multi::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = xfers_.find(msg->easy_handle);
    if (it == xfers_.end()) continue;
    auto x = it->second;
    x->Completed(msg->data.result);
  }
}

}  // namespace

std::string Incoming::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

std::shared_ptr<Transfer> Start(const Ctx& ctx, Outgoing req, Done done) {
  auto x = std::make_shared<Xfer>(ctx, std::move(req), std::move(done));
  loop::Post([x] { x->Begin(); });
  return x;
}

size_t ActiveTransfers() { return active_count.load(std::memory_order_relaxed); }

size_t SpareHandles() { return spare_count.load(std::memory_order_relaxed); }

}  // namespace kavro::http
