// The agent's one persistent link to the panel's real-time service (Pusher channels,
// protocol 7, over WebSocket): connects, waits for the connection confirmation, subscribes
// its channels, keeps the link alive, hands every server event whose data is an object to
// the message callback, sends the agent's events as client events on the lifecycle channel,
// and reconnects with exponential backoff until stopped.
//
// Everything the client does runs on the process loop: the dial, the reads, the write queue,
// the keep-alive ping, the read deadline and the wait between attempts are asynchronous
// operations and timers of its TimeSource. The callbacks run on the loop too, one at a time and
// in the order of the events, so a callee that must block hands its work to the pool itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "socket/sender.h"

namespace kavro::socket {

class Conn;
class Dialing;

struct Config {
  std::string URL;           // ws:// or wss:// URL; its query is sent unchanged
  std::string ClientID;      // access-gateway client id; header omitted when empty
  std::string ClientSecret;  // access-gateway client secret; header omitted when empty
};

// The fixed durations of the link, replaceable so tests run in seconds. All are measured by the
// client's TimeSource.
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
  // The clock of every wait and deadline of the link (null: the system's). Must outlive the
  // client.
  TimeSource* time = &SystemTime();
  // PEM certificates trusted in addition to the system's roots (tests use their own CA).
  std::string extra_ca_pem;
  // Environment look-up for the proxy variables; default: the process environment.
  std::function<std::string(const std::string&)> getenv;
  size_t max_message_bytes = kMaxInboundMessageBytes;
};

class Client final : public Sender, public std::enable_shared_from_this<Client> {
 public:
  using ConnectionFn = std::function<void(const Ctx&, const std::string& connection_id)>;
  using MessageFn = std::function<void(const Ctx&, const json::Json& message)>;

  ~Client() override;  // ends what is left of the client on the loop, without waiting for it
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Trimmed; empty names and duplicates are ignored. Read at each connection attempt.
  void AddSubscriptionChannel(const std::string& name);
  // Callbacks run on the loop, one at a time, in the order of the events; onConnect and
  // onMessage get the client's lifetime context, onClose a fresh background one. onClose runs
  // once per connection, after the connection has been released.
  void SetOnConnect(ConnectionFn fn);
  void SetOnClose(ConnectionFn fn);
  void SetOnMessage(MessageFn fn);

  // Starts the connection task on the loop; returns at once. Only the first call (before Stop)
  // counts.
  void Connect();
  // Ends the client for good: sends the close frame on a live connection (dropped once the frame
  // is out or its answer overdue) and runs onClose once for it; returns at once. done runs on
  // the loop, with success, once nothing of the client runs any more (the callbacks it started
  // included). Safe in any state and more than once, from any thread.
  void Stop(std::function<void(Error)> done);

  bool IsConnected() const override { return connected_.load(); }
  // One client event "client-kavro-agent" on "agent.lifecycle", the payload's top-level
  // members sorted. Fails with "not connected to Socket server" unless fully subscribed;
  // otherwise queues the frame and returns at once, from any thread (a write that fails later
  // drops the connection, and the read loop reports the loss).
  Error SendMessage(const Ctx& ctx, const json::OrderedJson& payload) override;
  // Queues the frame as SendMessage does and never waits; written runs on the loop with the
  // write's outcome (a frame dropped with its connection fails).
  Error SendMessageThen(const Ctx& ctx, const json::OrderedJson& payload, WrittenFn written) override;

  std::vector<std::string> Channels() const;

 private:
  friend std::shared_ptr<Client> NewClient(Config cfg, Options opts);
  Client(Config cfg, Options opts);

  // The connection task, a chain of loop handlers: attempt, then the read loop while
  // connected, then the wait before the next attempt.
  void attempt();
  void opened(const std::shared_ptr<Conn>& conn);
  void awaitConfirmation(const std::shared_ptr<Conn>& conn, Clock::time_point restore);
  void subscribe(const std::shared_ptr<Conn>& conn, const std::string& socket_id, std::vector<std::string> channels,
                 size_t next);
  void awaitSubscription(const std::shared_ptr<Conn>& conn, const std::string& socket_id,
                         std::vector<std::string> channels, size_t next, Clock::time_point restore);
  void publish(const std::shared_ptr<Conn>& conn, const std::string& socket_id);
  void attemptFailed(const std::shared_ptr<Conn>& conn, const Error& err);
  void startReadLoop(const std::shared_ptr<Conn>& conn);
  void readNext(const std::shared_ptr<Conn>& conn);
  void readLoopEnded(const std::shared_ptr<Conn>& conn);
  void ping();
  void handleEvent(Conn& conn, const std::string& frame);
  void disconnect(const std::shared_ptr<Conn>& conn);
  void waitBeforeRetry();
  void abandon();
  // done runs on the loop once the connection task has ended (loop only).
  void whenEnded(std::function<void(Error)> done);
  void taskEnded();
  void dropAfterFailedSend(const std::shared_ptr<Conn>& conn);
  // Queues one client event; after runs on the loop with the write's outcome.
  Error queueEvent(const json::OrderedJson& payload, WrittenFn after);

  const Config config_;
  const Options opts_;
  TimeSource& time_;

  mutable std::mutex mu_;  // state lock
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

  std::mutex life_mu_;  // Connect/Stop and the end of the connection task
  bool started_ = false;
  bool task_running_ = false;
  std::vector<std::function<void(Error)>> stop_waiters_;  // stops waiting for the task's end

  // Loop state of the connection task.
  Duration delay_{};
  Clock::time_point established_{};
  std::shared_ptr<Dialing> dialing_;    // a dial under way
  std::shared_ptr<Conn> pending_;       // open, not yet confirmed and subscribed
  std::shared_ptr<Conn> reading_;       // the connection the read loop serves
  std::unique_ptr<Timer> backoff_;
  std::unique_ptr<Timer> pinger_;       // keep-alive of reading_
  bool waiting_ = false;                // backoff_ armed
};

std::shared_ptr<Client> NewClient(Config cfg, Options opts = {});

}  // namespace kavro::socket
