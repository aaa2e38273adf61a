#include "socket/client.h"

#include <cstdlib>
#include <utility>

#include "core/text.h"
#include "logger/logger.h"
#include "socket/catalogue.h"
#include "socket/endpoint.h"
#include "socket/ws_conn.h"

namespace kavro::socket {

namespace {

constexpr uint16_t kCloseNormal = 1000;
constexpr const char* kCloseReason = "agent shutdown";

const Error& errNotConnected() {
  static const Error e = Error::New("not connected to Socket server");
  return e;
}

// What every frame of the service carries. Members of the wrong type make the frame unusable.
struct Envelope {
  std::string event;
  std::string channel;
  json::Json data;  // null when absent
};

std::optional<Envelope> decodeEnvelope(const std::string& frame, size_t max_bytes) {
  auto parsed = json::Parse(frame, max_bytes);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Envelope env;
  for (auto [key, field] : {std::pair{"event", &env.event}, std::pair{"channel", &env.channel}}) {
    const json::Json* v = json::Get(*parsed, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  if (auto it = parsed->find("data"); it != parsed->end()) env.data = std::move(*it);
  return env;
}

// The message map of a server event: its data when that is an object, or a JSON text of one.
std::optional<json::Json> decodeMessage(const json::Json& data, size_t max_bytes) {
  if (data.is_object()) return data;
  if (!data.is_string()) return std::nullopt;
  auto inner = json::Parse(data.get_ref<const std::string&>(), max_bytes);
  if (!inner.ok() || !inner->is_object()) return std::nullopt;
  return std::move(*inner);
}

std::string frameText(const json::OrderedJson& v) { return json::Encode(v) + "\n"; }

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void spawnCallback(const char* name, std::function<void()> fn) {
  if (!SpawnThread(name, std::move(fn))) logger::Warn("Socket callback not started", {{"callback", name}});
}

}  // namespace

std::shared_ptr<Client> NewClient(Config cfg, Options opts) {
  return std::make_shared<Client>(std::move(cfg), std::move(opts));
}

Client::Client(Config cfg, Options opts)
    : config_(std::move(cfg)),
      opts_([&] {
        if (!opts.getenv) opts.getenv = processEnv;
        if (!opts.sleep) opts.sleep = SleepFor;
        return std::move(opts);
      }()),
      io_(std::make_unique<IoLoop>()),
      channels_{std::string(panel::kLifecycleChannel)} {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

Client::~Client() { Stop(); }

void Client::AddSubscriptionChannel(const std::string& name) {
  std::string trimmed(text::TrimSpace(name));
  if (trimmed.empty()) return;
  std::lock_guard l(mu_);
  for (const auto& c : channels_)
    if (c == trimmed) return;
  channels_.push_back(std::move(trimmed));
}

std::vector<std::string> Client::Channels() const {
  std::lock_guard l(mu_);
  return channels_;
}

void Client::SetOnConnect(ConnectionFn fn) {
  std::lock_guard l(mu_);
  on_connect_ = std::move(fn);
}

void Client::SetOnClose(ConnectionFn fn) {
  std::lock_guard l(mu_);
  on_close_ = std::move(fn);
}

void Client::SetOnMessage(MessageFn fn) {
  std::lock_guard l(mu_);
  on_message_ = std::move(fn);
}

void Client::Connect() {
  std::lock_guard l(life_mu_);
  if (started_ || ctx_->Done()) return;
  started_ = true;
  io_->Start();
  conn_task_ = Task("socket-conn", [this] { run(); });
}

void Client::Stop() {
  cancel_();
  std::string id;
  std::shared_ptr<Conn> conn;
  ConnectionFn on_close;
  {
    std::lock_guard l(mu_);
    id = std::exchange(conn_id_, "");
    conn = std::exchange(conn_, nullptr);
    subscribed_ = false;
    on_close = on_close_;
  }
  connected_ = false;
  if (conn) {
    {
      std::lock_guard w(write_mu_);
      conn->WriteClose(kCloseNormal, kCloseReason, Clock::now() + opts_.timings.control_write);
    }
    conn->Close();
  }
  if (!id.empty() && on_close) {
    spawnCallback("socket-close", [on_close, id] { on_close(Background(), id); });
  }
  std::lock_guard l(life_mu_);
  conn_task_.Join();
  io_->Stop();
}

Error Client::SendMessage(const Ctx&, const json::OrderedJson& payload) {
  std::lock_guard l(mu_);
  if (!conn_ || !subscribed_) return errNotConnected();
  json::OrderedJson sorted = payload;
  json::SortKeys(sorted);
  json::OrderedJson frame;
  frame["event"] = panel::kClientEvent;
  frame["channel"] = panel::kLifecycleChannel;
  frame["data"] = json::Encode(sorted);
  Error err;
  {
    std::lock_guard w(write_mu_);
    err = conn_->WriteText(frameText(frame), Clock::now() + opts_.timings.frame_write);
  }
  if (err) {
    // The connection id stays: the read loop's failing read reports the loss once.
    connected_ = false;
    conn_->Close();
    conn_.reset();
    subscribed_ = false;
  }
  return err;
}

void Client::run() {
  const Timings& t = opts_.timings;
  Duration delay = t.backoff_first;
  while (!ctx_->Done()) {
    Clock::time_point established;
    auto conn = attempt(&established);
    if (!conn.ok()) {
      logger::Error("Failed to connect to Socket server", {{"error", conn.error()}});
    } else {
      logger::Info("Connected to Socket server");
      readLoop(*conn);
      logger::Warn("Connection to Socket server lost");
      if (Clock::now() - established >= t.backoff_reset_age) delay = t.backoff_first;
    }
    logger::Info("Retrying Socket connection",
                 {{"backoff_seconds", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(delay).count())}});
    if (opts_.sleep(ctx_, delay)) return;
    delay = std::min(delay * 2, t.backoff_max);
  }
}

Result<std::shared_ptr<Conn>> Client::attempt(Clock::time_point* established) {
  const Timings& t = opts_.timings;
  auto fail = [&](Error err) -> Result<std::shared_ptr<Conn>> {
    connected_ = false;
    return err;
  };
  auto ep = ParseURL(config_.URL);
  if (!ep.ok()) return fail(ep.error());
  auto proxy = ProxyFor(*ep, opts_.getenv);
  if (!proxy.ok()) return fail(proxy.error());

  DialOptions d;
  d.endpoint = *ep;
  d.proxy = *proxy;
  if (!config_.ClientID.empty()) d.headers.emplace_back("Cf-Access-Client-Id", config_.ClientID);
  if (!config_.ClientSecret.empty()) d.headers.emplace_back("Cf-Access-Client-Secret", config_.ClientSecret);
  d.handshake_timeout = t.handshake;
  d.connect_timeout = t.tcp_connect;
  d.keepalive = t.tcp_keepalive;
  d.extra_ca_pem = opts_.extra_ca_pem;
  d.max_message_bytes = opts_.max_message_bytes;
  auto dialed = Dial(*io_, d, ctx_);
  if (!dialed.ok()) return fail(dialed.error());
  std::shared_ptr<Conn> conn = *dialed;

  // Until the connection is published, Stop reaches it only through the lifetime context.
  uint64_t reg = ctx_->OnDone([conn] { conn->Close(); });
  auto abandon = [&](Error err) {
    ctx_->Unregister(reg);
    conn->Close();
    return fail(std::move(err));
  };

  conn->SetPongExtension(t.read_deadline);
  conn->SetReadDeadline(Clock::now() + t.read_deadline);
  auto socket_id = awaitConfirmation(*conn);
  if (!socket_id.ok()) return abandon(socket_id.error());
  for (const auto& channel : Channels()) {
    if (Error err = subscribe(*conn, channel)) return abandon(err);
  }
  ctx_->Unregister(reg);

  ConnectionFn on_connect;
  {
    std::lock_guard l(mu_);
    // Stop cancels before it takes the lock: a connection published now would outlive it.
    if (ctx_->Done()) {
      conn->Close();
      connected_ = false;
      return ctx_->Err();
    }
    conn_ = conn;
    conn_id_ = *socket_id;
    subscribed_ = true;
    on_connect = on_connect_;
  }
  connected_ = true;
  if (on_connect) {
    spawnCallback("socket-connect", [on_connect, ctx = ctx_, id = *socket_id] { on_connect(ctx, id); });
  }
  *established = Clock::now();
  return conn;
}

Result<std::string> Client::awaitConfirmation(Conn& conn) {
  const Timings& t = opts_.timings;
  const auto restore = Clock::now() + t.read_deadline;
  conn.SetReadDeadline(Clock::now() + t.confirmation_wait);
  auto done = [&](Result<std::string> r) {
    conn.SetReadDeadline(restore);
    return r;
  };
  for (;;) {
    auto frame = conn.Read();
    if (!frame.ok()) return done(frame.error());
    auto env = decodeEnvelope(*frame, opts_.max_message_bytes);
    if (!env || env->event != panel::kPusherConnectionEstablished) continue;
    if (!env->data.is_string()) return done(Error::New("unexpected pusher connection payload"));
    auto data = json::Parse(env->data.get_ref<const std::string&>(), opts_.max_message_bytes);
    if (!data.ok()) return done(Error::Wrap("decode pusher connection data", data.error()));
    std::string socket_id;
    if (data->is_object()) {
      const json::Json* id = json::Get(*data, "socket_id");
      const json::Json* timeout = json::Get(*data, "activity_timeout");
      if (id && !id->is_null() && !id->is_string()) {
        return done(Error::New("decode pusher connection data: socket_id is not a string"));
      }
      if (timeout && !timeout->is_null() && !timeout->is_number_integer()) {
        return done(Error::New("decode pusher connection data: activity_timeout is not an integer"));
      }
      if (id && id->is_string()) socket_id = id->get<std::string>();
    } else if (!data->is_null()) {
      return done(Error::New("decode pusher connection data: not an object"));
    }
    if (socket_id.empty()) return done(Error::New("missing socket id from socket server"));
    return done(socket_id);
  }
}

Error Client::subscribe(Conn& conn, const std::string& channel) {
  const Timings& t = opts_.timings;
  json::OrderedJson frame;
  frame["event"] = panel::kPusherSubscribe;
  frame["data"]["channel"] = channel;
  // The connection is not yet shared with any other task: no write lock needed.
  if (Error err = conn.WriteText(frameText(frame), std::nullopt)) return err;
  const auto restore = Clock::now() + t.read_deadline;
  conn.SetReadDeadline(Clock::now() + t.subscription_wait);
  Error result;
  for (;;) {
    auto reply = conn.Read();
    if (!reply.ok()) {
      result = reply.error();
      break;
    }
    auto env = decodeEnvelope(*reply, opts_.max_message_bytes);
    if (env && (env->event == panel::kPusherInternalSubscriptionSucceeded ||
                env->event == panel::kPusherSubscriptionSucceeded)) {
      break;
    }
  }
  conn.SetReadDeadline(restore);
  return result;
}

void Client::readLoop(const std::shared_ptr<Conn>& conn) {
  bool current;
  {
    std::lock_guard l(mu_);
    current = conn_ == conn;
  }
  // Lost before the loop began (a failed send or Stop): report the close all the same.
  if (!current) return disconnect(conn);
  auto [done, fire_done] = WithCancel(ctx_);
  Task pinger("socket-ping", [this, conn, done = done] { keepAlive(conn, done); });
  for (;;) {
    auto frame = conn->Read();
    if (!frame.ok()) break;
    if (handleEvent(*conn, *frame)) break;
    conn->SetReadDeadline(Clock::now() + opts_.timings.read_deadline);
  }
  fire_done();
  disconnect(conn);
  pinger.Join();
}

void Client::keepAlive(const std::shared_ptr<Conn>& conn, const Ctx& done) {
  while (!done->WaitFor(opts_.timings.ping_period)) {
    {
      std::lock_guard l(mu_);
      if (conn_ != conn) return;
    }
    Error err;
    {
      std::lock_guard w(write_mu_);
      err = conn->WritePing(Clock::now() + opts_.timings.control_write);
    }
    if (err) {
      logger::Debug("Ping failed, connection will be detected as dead", {{"error", err}});
      return;
    }
  }
}

Error Client::handleEvent(Conn& conn, const std::string& frame) {
  auto env = decodeEnvelope(frame, opts_.max_message_bytes);
  if (!env) return {};
  if (env->event == panel::kPusherPing) {
    json::OrderedJson pong;
    pong["event"] = panel::kPusherPong;
    pong["data"] = json::OrderedJson::object();
    std::lock_guard w(write_mu_);
    return conn.WriteText(frameText(pong), Clock::now() + opts_.timings.frame_write);
  }
  auto message = decodeMessage(env->data, opts_.max_message_bytes);
  if (!message) return {};
  if (!message->contains("type") && !env->event.empty()) (*message)["event"] = env->event;
  if (!message->contains("channel") && !env->channel.empty()) (*message)["channel"] = env->channel;
  MessageFn on_message;
  {
    std::lock_guard l(mu_);
    on_message = on_message_;
  }
  if (on_message) {
    spawnCallback("socket-message", [on_message, ctx = ctx_, m = std::move(*message)] { on_message(ctx, m); });
  }
  return {};
}

void Client::disconnect(const std::shared_ptr<Conn>& conn) {
  std::string id;
  ConnectionFn on_close;
  {
    std::lock_guard l(mu_);
    id = std::exchange(conn_id_, "");
    on_close = on_close_;
    if (conn_ == conn) {
      conn->Close();
      conn_.reset();
      subscribed_ = false;
    }
  }
  connected_ = false;
  if (!id.empty() && on_close) {
    spawnCallback("socket-close", [on_close, id] { on_close(Background(), id); });
  }
}

}  // namespace kavro::socket
