#include "tests/tools/panel/panel_standin.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>


namespace kavro::panelstandin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> Handshake::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return v;
    }
  }
  return std::nullopt;
}

namespace {

std::string compact(const json::Json& v) {
  json::EncodeOptions eo;
  eo.escape_html = false;
  return json::Encode(v, eo);
}

std::string shorten(std::string s) {
  constexpr size_t kMax = 2048;
  if (s.size() <= kMax) return s;
  std::string total = std::to_string(s.size());
  s.resize(kMax);
  return s + "...(" + total + " bytes)";
}

// Frame data as printed: a JSON text is shown decoded.
std::string printable(const json::Json& data) {
  if (data.is_string()) {
    auto inner = json::Parse(data.get_ref<const std::string&>());
    if (inner.ok()) return shorten(compact(*inner));
  }
  return shorten(compact(data));
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Send(std::string text) = 0;
  virtual void SendBytes(std::string bytes) = 0;
  virtual void Drop() = 0;
  uint64_t id = 0;
  bool confirmed = false;
  std::set<std::string> channels;
};

}  // namespace

struct Standin::Impl : std::enable_shared_from_this<Standin::Impl> {
  Options opts;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  uint16_t port = 0;
  std::mt19937_64 rng{std::random_device{}()};

  // Server thread only.
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  // Silent sessions have no operation pending that would keep them: they are held here until
  // dropped, so that their connection stays open.
  std::vector<std::shared_ptr<SessionBase>> silent;
  uint64_t next_id = 1;

  // Shared with the callers.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t version = 0;
  Behaviour behaviour;
  std::function<void(const std::string&)> sink;
  std::vector<Handshake> handshakes;
  std::vector<Frame> frames;
  std::vector<Closed> closes;
  std::vector<std::string> socket_ids;
  size_t accepted = 0, open = 0, pings = 0;

  template <class F>
  void record(F&& change) {
    std::lock_guard l(mu);
    change();
    ++version;
    cv.notify_all();
  }

  void line(const std::string& text) {
    std::function<void(const std::string&)> s;
    {
      std::lock_guard l(mu);
      s = sink;
    }
    if (s) s(text);
  }

  std::string newSocketID() {
    std::uniform_int_distribution<uint64_t> d(100000, 999999999);
    return std::to_string(d(rng)) + "." + std::to_string(d(rng));
  }

  void accept();
  template <class F>
  void forEach(F&& fn) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (auto s = it->second.lock()) {
        fn(*s);
        ++it;
      } else {
        it = sessions.erase(it);
      }
    }
  }
};

namespace {

template <class Next>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
 public:
  template <class... Args>
  Session(std::shared_ptr<Standin::Impl> server, Behaviour b, Args&&... args)
      : server_(std::move(server)), b_(std::move(b)), ws_(std::forward<Args>(args)...) {}

  void Start() {
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      readRequest();
    } else {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->finish();
        self->readRequest();
      });
    }
  }

  void Send(std::string text) override { enqueue(false, std::move(text)); }
  void SendBytes(std::string bytes) override { enqueue(true, std::move(bytes)); }
  void Drop() override {
    if (dropped_) return;
    dropped_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      auto& req = self->parser_->get();
      Handshake h;
      h.session = self->id;
      h.target = std::string(req.target());
      for (const auto& f : req) h.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // A plain GET of the echo path stands in for the public-address echo services.
      if (!websocket::is_upgrade(req) && h.target.substr(0, h.target.find('?')) == kEchoPath) {
        self->server_->line("echo session=" + std::to_string(self->id));
        return self->echo(req.version());
      }
      self->server_->record([&] { self->server_->handshakes.push_back(h); });
      self->server_->line("handshake session=" + std::to_string(self->id) + " target=" + h.target);
      if (self->b_.close_during_handshake) {
        self->server_->line("handshake-dropped session=" + std::to_string(self->id));
        self->Drop();
        return self->finish();
      }
      // Beast answers pings itself while reading; the callback only counts them.
      self->ws_.control_callback([server = self->server_.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) server->record([&] { ++server->pings; });
      });
      self->ws_.read_message_max(self->server_->opts.max_message_bytes);
      self->ws_.auto_fragment(false);
      self->ws_.text(true);
      self->ws_.async_accept(req, [self, target = h.target](beast::error_code ec) {
        if (ec) return self->finish();
        self->upgraded_ = true;
        self->opened(target);
      });
    });
  }

  void echo(unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, version);
    res->set(http::field::content_type, "text/plain");
    res->body() = server_->opts.echo_address + "\n";
    res->prepare_payload();
    res->keep_alive(false);
    http::async_write(ws_.next_layer(), *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
      self->Drop();
      self->finish();
    });
  }

  void opened(const std::string& target) {
    auto& srv = *server_;
    std::string prefix = "/app/" + srv.opts.app_key;
    std::string path = target.substr(0, target.find('?'));
    if (path != prefix) {
      json::OrderedJson err;
      err["event"] = "pusher:error";
      err["data"]["code"] = 4001;
      err["data"]["message"] = "App key " + path.substr(std::min(path.size(), size_t{5})) + " not in this cluster";
      Send(json::Encode(err));
      close_after_writes_ = true;
      srv.line("rejected session=" + std::to_string(id) + " target=" + target);
      return read();
    }
    for (const auto& f : b_.frames_before_confirmation) Send(f);
    if (!b_.withhold_connection) {
      std::string sid = srv.newSocketID();
      json::OrderedJson msg;
      msg["event"] = "pusher:connection_established";
      if (b_.connection_data) {
        msg["data"] = json::ToOrdered(*b_.connection_data);
      } else {
        json::OrderedJson d;
        d["socket_id"] = sid;
        d["activity_timeout"] = 120;
        msg["data"] = json::Encode(d);
      }
      Send(json::Encode(msg));
      confirmed = true;
      srv.record([&] { srv.socket_ids.push_back(sid); });
      srv.line("connected session=" + std::to_string(id) + " socket_id=" + sid);
    }
    read();
  }

  void read() {
    if (b_.silent_after_frames >= 0 && frames_ >= b_.silent_after_frames) {
      silent_ = true;
      server_->silent.push_back(this->shared_from_this());
      server_->line("silent session=" + std::to_string(id));
      return;
    }
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          auto r = self->ws_.reason();
          self->server_->record([&] { self->server_->closes.push_back({self->id, r.code, std::string(r.reason)}); });
          self->server_->line("closed session=" + std::to_string(self->id) + " code=" + std::to_string(r.code) +
                              " reason=\"" + std::string(r.reason) + "\"");
        }
        return self->finish();
      }
      std::string raw = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->onFrame(std::move(raw));
      self->read();
    });
  }

  void onFrame(std::string raw) {
    auto& srv = *server_;
    ++frames_;
    Frame f;
    f.session = id;
    f.raw = raw;
    auto parsed = json::Parse(raw, srv.opts.max_message_bytes);
    if (parsed.ok() && parsed->is_object()) {
      f.json = true;
      f.event = json::GetString(*parsed, "event").value_or("");
      f.channel = json::GetString(*parsed, "channel").value_or("");
      if (auto it = parsed->find("data"); it != parsed->end()) f.data = *it;
    }
    srv.record([&] { srv.frames.push_back(f); });
    srv.line("event session=" + std::to_string(id) + " name=" + (f.json ? f.event : "(not json)") +
             (f.channel.empty() ? "" : " channel=" + f.channel) + " data=" + (f.json ? printable(f.data) : printable(json::Json(raw))));
    if (f.event == "pusher:subscribe") {
      std::string channel = f.data.is_object() ? json::GetString(f.data, "channel").value_or("") : "";
      if (std::find(b_.withhold_subscriptions.begin(), b_.withhold_subscriptions.end(), channel) !=
          b_.withhold_subscriptions.end()) {
        return;
      }
      channels.insert(channel);
      json::OrderedJson ok;
      ok["event"] = "pusher_internal:subscription_succeeded";
      ok["data"] = "{}";
      ok["channel"] = channel;
      Send(json::Encode(ok));
    } else if (f.event == "pusher:ping") {
      Send(R"({"event":"pusher:pong","data":"{}"})");
    }
  }

  void enqueue(bool raw, std::string bytes) {
    if (dropped_ || !upgraded_ || silent_) return;
    out_.emplace_back(raw, std::move(bytes));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (out_.empty() || dropped_) {
      writing_ = false;
      if (out_.empty() && close_after_writes_) {
        websocket::close_reason cr;
        cr.code = 4001;
        ws_.async_close(cr, [self = this->shared_from_this()](beast::error_code) { self->Drop(); });
      }
      return;
    }
    writing_ = true;
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->out_.pop_front();
      if (ec) {
        self->writing_ = false;
        return self->Drop();
      }
      self->writeNext();
    };
    if (out_.front().first) {
      asio::async_write(ws_.next_layer(), asio::buffer(out_.front().second), done);
    } else {
      ws_.async_write(asio::buffer(out_.front().second), done);
    }
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    Drop();
    auto& srv = *server_;
    srv.record([&] { --srv.open; });
  }

  std::shared_ptr<Standin::Impl> server_;
  Behaviour b_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::deque<std::pair<bool, std::string>> out_;
  bool writing_ = false, dropped_ = false, finished_ = false, upgraded_ = false, close_after_writes_ = false;
  bool silent_ = false;
  int frames_ = 0;
};

}  // namespace

void Standin::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      return self->accept();
    }
    Behaviour b;
    {
      std::lock_guard l(self->mu);
      b = self->behaviour;
    }
    std::shared_ptr<SessionBase> s;
    uint64_t id = self->next_id++;
    if (self->tls) {
      auto t = std::make_shared<Session<ssl::stream<tcp::socket>>>(self, b, std::move(sock), *self->tls);
      t->id = id;
      s = t;
      self->sessions[id] = s;
      t->Start();
    } else {
      auto t = std::make_shared<Session<tcp::socket>>(self, b, std::move(sock));
      t->id = id;
      s = t;
      self->sessions[id] = s;
      t->Start();
    }
    self->record([&] {
      ++self->accepted;
      ++self->open;
    });
    self->accept();
  });
}

Standin::Standin(Options opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }

Standin::~Standin() { Stop(); }

Error Standin::Start() {
  auto& im = *impl_;
  if (!im.opts.tls_cert_file.empty() || !im.opts.tls_key_file.empty()) {
    im.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    im.tls->use_certificate_chain_file(im.opts.tls_cert_file, ec);
    if (ec) return Error::New("load certificate: " + ec.message());
    im.tls->use_private_key_file(im.opts.tls_key_file, ssl::context::pem, ec);
    if (ec) return Error::New("load key: " + ec.message());
  }
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), im.opts.port);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("listen on 127.0.0.1:" + std::to_string(im.opts.port) + ": " + ec.message());
  im.port = im.acceptor.local_endpoint().port();
  im.accept();
  im.thread = std::thread([impl = impl_] { impl->io.run(); });
  return {};
}

void Standin::Stop() {
  auto& im = *impl_;
  if (!im.thread.joinable()) return;
  asio::post(im.io, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->forEach([](SessionBase& s) { s.Drop(); });
    impl->silent.clear();
    impl->io.stop();
  });
  im.thread.join();
  // Handlers still queued hold the sessions; releasing them here ends the sessions.
  im.io.restart();
  im.io.poll();
}

uint16_t Standin::Port() const { return impl_->port; }

std::string Standin::URL() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + "/app/" +
         impl_->opts.app_key + "?" + kClientQuery;
}

std::string Standin::EchoURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + kEchoPath;
}

void Standin::SetLineSink(std::function<void(const std::string&)> sink) {
  std::lock_guard l(impl_->mu);
  impl_->sink = std::move(sink);
}

void Standin::SetBehaviour(Behaviour b) {
  std::lock_guard l(impl_->mu);
  impl_->behaviour = std::move(b);
}

std::vector<Handshake> Standin::Handshakes() const {
  std::lock_guard l(impl_->mu);
  return impl_->handshakes;
}

std::vector<Frame> Standin::Frames() const {
  std::lock_guard l(impl_->mu);
  return impl_->frames;
}

std::vector<Frame> Standin::ClientEvents() const {
  std::lock_guard l(impl_->mu);
  std::vector<Frame> out;
  for (const auto& f : impl_->frames)
    if (f.event.rfind("client-", 0) == 0) out.push_back(f);
  return out;
}

std::vector<Closed> Standin::Closes() const {
  std::lock_guard l(impl_->mu);
  return impl_->closes;
}

std::vector<std::string> Standin::SocketIDs() const {
  std::lock_guard l(impl_->mu);
  return impl_->socket_ids;
}

size_t Standin::Accepted() const {
  std::lock_guard l(impl_->mu);
  return impl_->accepted;
}

size_t Standin::Pings() const {
  std::lock_guard l(impl_->mu);
  return impl_->pings;
}

size_t Standin::Open() const {
  std::lock_guard l(impl_->mu);
  return impl_->open;
}

bool Standin::WaitUntil(const std::function<bool(const Standin&)>& pred, Duration timeout) const {
  const auto end = Clock::now() + timeout;
  std::unique_lock l(impl_->mu);
  for (;;) {
    uint64_t seen = impl_->version;
    l.unlock();
    if (pred(*this)) return true;
    l.lock();
    if (!impl_->cv.wait_until(l, end, [&] { return impl_->version != seen; })) {
      l.unlock();
      return pred(*this);
    }
  }
}

bool Standin::WaitForClientEvents(size_t n, Duration timeout) const {
  return WaitUntil([n](const Standin& s) { return s.ClientEvents().size() >= n; }, timeout);
}

void Standin::Push(const std::string& channel, const std::string& event, const json::Json& data) {
  json::OrderedJson msg;
  msg["event"] = event;
  msg["channel"] = channel;
  msg["data"] = json::ToOrdered(data);
  asio::post(impl_->io, [impl = impl_, channel, text = json::Encode(msg)] {
    impl->forEach([&](SessionBase& s) {
      if (s.channels.count(channel)) s.Send(text);
    });
  });
}

void Standin::SendText(const std::string& text) {
  asio::post(impl_->io, [impl = impl_, text] { impl->forEach([&](SessionBase& s) { s.Send(text); }); });
}

void Standin::SendPing() { SendText(R"({"event":"pusher:ping","data":{}})"); }

void Standin::SendBrokenFraming() {
  // A reserved opcode with the reserved bits set: no WebSocket peer accepts it.
  std::string bytes = "\x7f\x7f garbage that is no frame";
  asio::post(impl_->io, [impl = impl_, bytes] { impl->forEach([&](SessionBase& s) { s.SendBytes(bytes); }); });
}

void Standin::DropAll() {
  asio::post(impl_->io, [impl = impl_] {
    impl->forEach([](SessionBase& s) { s.Drop(); });
    impl->silent.clear();
  });
}

}  // namespace kavro::panelstandin
