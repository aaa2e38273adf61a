#include "socket/client.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/loop.h"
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

// The socket id that a connection confirmation carries.
Result<std::string> confirmedSocketID(const Envelope& env, size_t max_bytes) {
  if (!env.data.is_string()) return Error::New("unexpected pusher connection payload");
  auto data = json::Parse(env.data.get_ref<const std::string&>(), max_bytes);
  if (!data.ok()) return Error::Wrap("decode pusher connection data", data.error());
  std::string socket_id;
  if (data->is_object()) {
    const json::Json* id = json::Get(*data, "socket_id");
    const json::Json* timeout = json::Get(*data, "activity_timeout");
    if (id && !id->is_null() && !id->is_string()) {
      return Error::New("decode pusher connection data: socket_id is not a string");
    }
    if (timeout && !timeout->is_null() && !timeout->is_number_integer()) {
      return Error::New("decode pusher connection data: activity_timeout is not an integer");
    }
    if (id && id->is_string()) socket_id = id->get<std::string>();
  } else if (!data->is_null()) {
    return Error::New("decode pusher connection data: not an object");
  }
  if (socket_id.empty()) return Error::New("missing socket id from socket server");
  return socket_id;
}

}  // namespace

std::shared_ptr<Client> NewClient(Config cfg, Options opts) {
  return std::shared_ptr<Client>(new Client(std::move(cfg), std::move(opts)));
}

Client::Client(Config cfg, Options opts)
    : config_(std::move(cfg)),
      opts_([&] {
        if (!opts.getenv) opts.getenv = processEnv;
        if (!opts.time) opts.time = &SystemTime();
        return std::move(opts);
      }()),
      time_(*opts_.time),
      channels_{std::string(panel::kLifecycleChannel)},
      backoff_(time_.NewTimer()),
      pinger_(time_.NewTimer()) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

Client::~Client() {
  // The last reference may go on any thread, one that holds a lock the loop takes included, so
  // nothing here waits for the loop. No step of the connection task is under way (each keeps
  // the client alive while it runs; a wait before the next attempt holds it weakly): what is
  // left of it ends on the loop, the connection after its close frame.
  cancel_();
  connected_ = false;
  std::string id = std::exchange(conn_id_, "");
  if (!id.empty() && on_close_) loop::Post([on_close = on_close_, id] { on_close(Background(), id); });
  if (!conn_ && !dialing_ && !pending_ && !reading_) return;
  loop::Post([conn = std::move(conn_), dialing = std::move(dialing_), pending = std::move(pending_),
              reading = std::move(reading_), write_limit = opts_.timings.control_write, err = ctx_->Err()] {
    if (dialing) dialing->Abandon(err);
    if (pending) pending->Close();
    if (reading && reading != conn) reading->Close();
    if (conn) conn->WriteClose(kCloseNormal, kCloseReason, write_limit, [conn](const Error&) { conn->Close(); });
  });
}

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
  task_running_ = true;
  loop::Post([self = shared_from_this()] {
    self->delay_ = self->opts_.timings.backoff_first;
    self->attempt();
  });
}

void Client::Stop(std::function<void(Error)> done) {
  cancel_();
  {
    // A Connect from here on does nothing.
    std::lock_guard l(life_mu_);
    started_ = true;
  }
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
  auto closed = [on_close, id] {
    if (!id.empty() && on_close) on_close(Background(), id);
  };
  if (conn) {
    // Behind the frames already queued; the connection is dropped once the frame is out (or its
    // answer is overdue), which ends the read loop and with it the connection task.
    conn->WriteClose(kCloseNormal, kCloseReason, opts_.timings.control_write, [conn, closed](const Error&) {
      conn->Close();
      closed();
    });
  } else {
    loop::Post(closed);
  }
  loop::Post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->abandon();
    self->whenEnded(std::move(done));
  });
}

void Client::whenEnded(std::function<void(Error)> done) {
  if (!done) return;
  {
    std::lock_guard l(life_mu_);
    if (task_running_) {
      stop_waiters_.push_back(std::move(done));
      return;
    }
  }
  // Behind what the client has posted so far: its callbacks have run before done.
  loop::Post([done = std::move(done)] { done(Error()); });
}

Error Client::SendMessage(const Ctx&, const json::OrderedJson& payload) { return queueEvent(payload, nullptr); }

Error Client::SendMessageThen(const Ctx&, const json::OrderedJson& payload, WrittenFn written) {
  return queueEvent(payload, std::move(written));
}

Error Client::queueEvent(const json::OrderedJson& payload, WrittenFn after) {
  std::lock_guard l(mu_);
  if (!conn_ || !subscribed_) return errNotConnected();
  json::OrderedJson sorted = payload;
  json::SortKeys(sorted);
  json::OrderedJson frame;
  frame["event"] = panel::kClientEvent;
  frame["channel"] = panel::kLifecycleChannel;
  frame["data"] = json::Encode(sorted);
  // Queued under the state lock: frames go out in the order the senders got the lock.
  conn_->WriteText(frameText(frame), opts_.timings.frame_write,
                   [self = shared_from_this(), conn = conn_, after = std::move(after)](Error err) {
                     if (err) self->dropAfterFailedSend(conn);
                     if (after) after(std::move(err));
                   });
  return Error{};
}

void Client::dropAfterFailedSend(const std::shared_ptr<Conn>& conn) {
  std::lock_guard l(mu_);
  if (conn_ != conn) return;
  // The connection id stays: the read loop's failing read reports the loss once.
  connected_ = false;
  conn->Close();
  conn_.reset();
  subscribed_ = false;
}

void Client::attempt() {
  if (ctx_->Done()) return taskEnded();
  const Timings& t = opts_.timings;
  auto ep = ParseURL(config_.URL);
  if (!ep.ok()) return attemptFailed(nullptr, ep.error());
  auto proxy = ProxyFor(*ep, opts_.getenv);
  if (!proxy.ok()) return attemptFailed(nullptr, proxy.error());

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
  dialing_ = Dial(d, time_, [self = shared_from_this()](Result<std::shared_ptr<Conn>> r) {
    self->dialing_ = nullptr;
    if (!r.ok()) return self->attemptFailed(nullptr, r.error());
    self->opened(*r);
  });
}

void Client::opened(const std::shared_ptr<Conn>& conn) {
  const Timings& t = opts_.timings;
  pending_ = conn;
  conn->SetPongExtension(t.read_deadline);
  conn->SetReadDeadline(time_.Now() + t.read_deadline);
  const auto restore = time_.Now() + t.read_deadline;
  conn->SetReadDeadline(time_.Now() + t.confirmation_wait);
  awaitConfirmation(conn, restore);
}

void Client::awaitConfirmation(const std::shared_ptr<Conn>& conn, Clock::time_point restore) {
  conn->Read([self = shared_from_this(), conn, restore](Result<std::string> frame) {
    std::optional<Envelope> env;
    if (frame.ok()) {
      env = decodeEnvelope(*frame, self->opts_.max_message_bytes);
      if (!env || env->event != panel::kPusherConnectionEstablished) return self->awaitConfirmation(conn, restore);
    }
    conn->SetReadDeadline(restore);
    if (!frame.ok()) return self->attemptFailed(conn, frame.error());
    auto socket_id = confirmedSocketID(*env, self->opts_.max_message_bytes);
    if (!socket_id.ok()) return self->attemptFailed(conn, socket_id.error());
    self->subscribe(conn, *socket_id, self->Channels(), 0);
  });
}

void Client::subscribe(const std::shared_ptr<Conn>& conn, const std::string& socket_id,
                       std::vector<std::string> channels, size_t next) {
  if (next == channels.size()) return publish(conn, socket_id);
  json::OrderedJson frame;
  frame["event"] = panel::kPusherSubscribe;
  frame["data"]["channel"] = channels[next];
  // The connection is not yet shared with any sender: nothing else is queued, and no deadline.
  conn->WriteText(frameText(frame), std::nullopt,
                  [self = shared_from_this(), conn, socket_id, channels = std::move(channels), next](Error err) mutable {
                    if (err) return self->attemptFailed(conn, err);
                    const Timings& t = self->opts_.timings;
                    conn->SetReadDeadline(self->time_.Now() + t.subscription_wait);
                    const auto restore = self->time_.Now() + t.read_deadline;
                    self->awaitSubscription(conn, socket_id, std::move(channels), next, restore);
                  });
}

void Client::awaitSubscription(const std::shared_ptr<Conn>& conn, const std::string& socket_id,
                               std::vector<std::string> channels, size_t next, Clock::time_point restore) {
  conn->Read([self = shared_from_this(), conn, socket_id, channels = std::move(channels), next,
              restore](Result<std::string> reply) mutable {
    if (reply.ok()) {
      auto env = decodeEnvelope(*reply, self->opts_.max_message_bytes);
      if (!env || (env->event != panel::kPusherInternalSubscriptionSucceeded &&
                   env->event != panel::kPusherSubscriptionSucceeded)) {
        return self->awaitSubscription(conn, socket_id, std::move(channels), next, restore);
      }
    }
    conn->SetReadDeadline(restore);
    if (!reply.ok()) return self->attemptFailed(conn, reply.error());
    self->subscribe(conn, socket_id, std::move(channels), next + 1);
  });
}

void Client::publish(const std::shared_ptr<Conn>& conn, const std::string& socket_id) {
  ConnectionFn on_connect;
  bool stopped;
  {
    std::lock_guard l(mu_);
    // Stop cancels before it takes the lock: a connection published now would outlive it.
    stopped = ctx_->Done();
    if (!stopped) {
      conn_ = conn;
      conn_id_ = socket_id;
      subscribed_ = true;
      on_connect = on_connect_;
    }
  }
  if (stopped) return attemptFailed(conn, ctx_->Err());
  pending_ = nullptr;
  connected_ = true;
  if (on_connect) {
    loop::Post([on_connect, ctx = ctx_, id = socket_id] { on_connect(ctx, id); });
  }
  established_ = time_.Now();
  logger::Info("Connected to Socket server");
  startReadLoop(conn);
}

void Client::attemptFailed(const std::shared_ptr<Conn>& conn, const Error& err) {
  if (conn) conn->Close();
  pending_ = nullptr;
  connected_ = false;
  logger::Error("Failed to connect to Socket server", {{"error", err}});
  waitBeforeRetry();
}

void Client::waitBeforeRetry() {
  logger::Info("Retrying Socket connection",
               {{"backoff_seconds", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(delay_).count())}});
  if (ctx_->Done()) return taskEnded();
  waiting_ = true;
  backoff_->ArmAfter(delay_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->waiting_ = false;
    self->delay_ = std::min(self->delay_ * 2, self->opts_.timings.backoff_max);
    self->attempt();
  });
}

// Stop's part on the loop: ends whatever the connection task waits for, so that it sees the
// lifetime context ended and stops.
void Client::abandon() {
  if (auto d = dialing_) d->Abandon(ctx_->Err());
  if (pending_) pending_->Close();
  if (waiting_) {
    waiting_ = false;
    backoff_->Cancel();
    taskEnded();
  }
}

void Client::taskEnded() {
  std::vector<std::function<void(Error)>> waiters;
  {
    std::lock_guard l(life_mu_);
    task_running_ = false;
    waiters = std::exchange(stop_waiters_, {});
  }
  // Behind what the task has posted so far: its callbacks have run before each stop completes.
  for (auto& w : waiters) loop::Post([w = std::move(w)] { w(Error()); });
}

void Client::startReadLoop(const std::shared_ptr<Conn>& conn) {
  bool current;
  {
    std::lock_guard l(mu_);
    current = conn_ == conn;
  }
  // Lost before the loop began (a failed send or Stop): report the close all the same.
  if (!current) return readLoopEnded(conn);
  reading_ = conn;
  pinger_->ArmAfter(opts_.timings.ping_period, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ping();
  });
  readNext(conn);
}

void Client::readNext(const std::shared_ptr<Conn>& conn) {
  conn->Read([self = shared_from_this(), conn](Result<std::string> frame) {
    if (!frame.ok()) return self->readLoopEnded(conn);
    self->handleEvent(*conn, *frame);
    conn->SetReadDeadline(self->time_.Now() + self->opts_.timings.read_deadline);
    self->readNext(conn);
  });
}

void Client::readLoopEnded(const std::shared_ptr<Conn>& conn) {
  if (reading_ == conn) {
    pinger_->Cancel();
    reading_ = nullptr;
  }
  disconnect(conn);
  logger::Warn("Connection to Socket server lost");
  if (time_.Now() - established_ >= opts_.timings.backoff_reset_age) delay_ = opts_.timings.backoff_first;
  waitBeforeRetry();
}

void Client::ping() {
  auto conn = reading_;
  if (!conn || ctx_->Done()) return;
  {
    std::lock_guard l(mu_);
    if (conn_ != conn) return;
  }
  pinger_->ArmAfter(opts_.timings.ping_period, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ping();
  });
  conn->WritePing(opts_.timings.control_write, [weak = weak_from_this(), conn](const Error& err) {
    if (!err) return;
    logger::Debug("Ping failed, connection will be detected as dead", {{"error", err}});
    auto self = weak.lock();
    if (self && self->reading_ == conn) self->pinger_->Cancel();
  });
}

void Client::handleEvent(Conn& conn, const std::string& frame) {
  auto env = decodeEnvelope(frame, opts_.max_message_bytes);
  if (!env) return;
  if (env->event == panel::kPusherPing) {
    json::OrderedJson pong;
    pong["event"] = panel::kPusherPong;
    pong["data"] = json::OrderedJson::object();
    // A failed write closes the connection, which ends the read loop.
    conn.WriteText(frameText(pong), opts_.timings.frame_write, nullptr);
    return;
  }
  auto message = decodeMessage(env->data, opts_.max_message_bytes);
  if (!message) return;
  if (!message->contains("type") && !env->event.empty()) (*message)["event"] = env->event;
  if (!message->contains("channel") && !env->channel.empty()) (*message)["channel"] = env->channel;
  MessageFn on_message;
  {
    std::lock_guard l(mu_);
    on_message = on_message_;
  }
  if (on_message) {
    loop::Post([on_message, ctx = ctx_, m = std::move(*message)] { on_message(ctx, m); });
  }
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
    loop::Post([on_close, id] { on_close(Background(), id); });
  }
}

}  // namespace kavro::socket
