// The agent's one persistent link to the panel's real-time service (Pusher channels,
// protocol 7, over WebSocket): connects, waits for the connection confirmation, subscribes
// its channels, keeps the link alive, hands every server event whose data is an object to
// the message callback, sends the agent's events as client events on the lifecycle channel,
// and reconnects with exponential backoff until stopped.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/thread.h"
#include "socket/sender.h"

namespace kavro::socket {

class Conn;
class IoLoop;

struct Config {
  std::string URL;           // ws:// or wss:// URL; its query is sent unchanged
  std::string ClientID;      // access-gateway client id; header omitted when empty
  std::string ClientSecret;  // access-gateway client secret; header omitted when empty
};

// The fixed durations of the link, replaceable so tests run in seconds.
struct Timings {
  Duration handshake = std::chrono::seconds(10);          // whole dial incl. TLS and upgrade
  Duration tcp_connect = std::chrono::seconds(10);
  Duration tcp_keepalive = std::chrono::seconds(30);
  Duration confirmation_wait = std::chrono::seconds(10);  // for "pusher:connection_established"
  Duration subscription_wait = std::chrono::seconds(10);  // per channel
  Duration read_deadline = std::chrono::seconds(40);      // renewed by every message and pong
  Duration ping_period = std::chrono::seconds(30);
  Duration control_write = std::chrono::seconds(5);       // ping and close frames
  Duration frame_write = std::chrono::seconds(10);        // JSON frames
  Duration backoff_first = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(600);
  Duration backoff_reset_age = std::chrono::seconds(30);  // a connection this old resets the delay
};

// The largest inbound message accepted; a larger one ends the connection.
inline constexpr size_t kMaxInboundMessageBytes = 1 << 20;

struct Options {
  Timings timings;
  // PEM certificates trusted in addition to the system's roots (tests use their own CA).
  std::string extra_ca_pem;
  // Environment look-up for the proxy variables; default: the process environment.
  std::function<std::string(const std::string&)> getenv;
  // The wait between attempts; default: SleepFor. Returns an error when ctx ended.
  std::function<Error(const Ctx&, Duration)> sleep;
  size_t max_message_bytes = kMaxInboundMessageBytes;
};

class Client final : public Sender {
 public:
  using ConnectionFn = std::function<void(const Ctx&, const std::string& connection_id)>;
  using MessageFn = std::function<void(const Ctx&, const json::Json& message)>;

  Client(Config cfg, Options opts);
  ~Client() override;  // stops the client
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Trimmed; empty names and duplicates are ignored. Read at each connection attempt.
  void AddSubscriptionChannel(const std::string& name);
  // Each callback runs in a task of its own; onConnect and onMessage get the client's
  // lifetime context, onClose a fresh background one.
  void SetOnConnect(ConnectionFn fn);
  void SetOnClose(ConnectionFn fn);
  void SetOnMessage(MessageFn fn);

  // Starts the connection task; returns at once. Only the first call (before Stop) counts.
  void Connect();
  // Ends the client for good: sends the close frame on a live connection, runs onClose once
  // for it and waits for the client's own tasks. Safe in any state, more than once, and
  // from inside a callback.
  void Stop();

  bool IsConnected() const override { return connected_.load(); }
  // One client event "client-kavro-agent" on "agent.lifecycle", the payload's top-level
  // members sorted. Fails with "not connected to Socket server" unless fully subscribed.
  Error SendMessage(const Ctx& ctx, const json::OrderedJson& payload) override;

  std::vector<std::string> Channels() const;

 private:
  void run();
  Result<std::shared_ptr<Conn>> attempt(Clock::time_point* established);
  Result<std::string> awaitConfirmation(Conn& conn);
  Error subscribe(Conn& conn, const std::string& channel);
  void readLoop(const std::shared_ptr<Conn>& conn);
  void keepAlive(const std::shared_ptr<Conn>& conn, const Ctx& done);
  Error handleEvent(Conn& conn, const std::string& frame);
  void disconnect(const std::shared_ptr<Conn>& conn);

  const Config config_;
  const Options opts_;
  std::unique_ptr<IoLoop> io_;  // declared first: connections are released before it ends

  mutable std::mutex mu_;  // state lock
  std::mutex write_mu_;    // serialises every write on the connection
  Ctx ctx_;
  CancelFn cancel_;
  std::atomic<bool> connected_{false};
  ConnectionFn on_connect_;
  ConnectionFn on_close_;
  MessageFn on_message_;
  std::vector<std::string> channels_;
  std::shared_ptr<Conn> conn_;
  std::string conn_id_;
  bool subscribed_ = false;

  std::mutex life_mu_;  // Connect/Stop
  bool started_ = false;
  Task conn_task_;
};

std::shared_ptr<Client> NewClient(Config cfg, Options opts = {});

}  // namespace kavro::socket
