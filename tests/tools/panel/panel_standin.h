// A small stand-in for the panel's real-time service: a Pusher protocol 7 server on loopback,
// over plain WebSocket or TLS. It confirms connections with a socket id, confirms
// subscriptions, answers "pusher:ping", records every frame a client sends, can push server
// events, and can be told to misbehave. Used as a library by tests and as the
// kavro-panel-standin executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::panelstandin {

inline constexpr const char* kDefaultAppKey = "kavro-dev";
inline constexpr const char* kClientQuery = "protocol=7&client=js&version=8.4.0-RC2&flash=false";

struct Options {
  uint16_t port = 0;  // 0: an ephemeral port
  std::string app_key = kDefaultAppKey;
  // Both set: TLS with this certificate chain and key (PEM files).
  std::string tls_cert_file, tls_key_file;
  size_t max_message_bytes = 1 << 20;
  // The address a GET of kEchoPath answers with, as the public-address echo services do.
  std::string echo_address = "203.0.113.10";
};

// The path of the public-address echo.
inline constexpr const char* kEchoPath = "/ip";

// How new connections are treated. Applies to connections accepted after it is set.
struct Behaviour {
  bool withhold_connection = false;          // never confirm the connection
  // Replaces the JSON of the confirmation's "data" member (normally a JSON text holding the
  // socket id), e.g. an object or a text without "socket_id".
  std::optional<json::Json> connection_data;
  std::vector<std::string> frames_before_confirmation;  // raw text frames sent first
  std::vector<std::string> withhold_subscriptions;      // channels never confirmed
  bool close_during_handshake = false;       // read the upgrade request, then drop the TCP link
  int silent_after_frames = -1;              // after this many client frames: read and write nothing
};

struct Handshake {
  uint64_t session = 0;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as spelt
  // The value of the first header whose name matches case-insensitively; nullopt if none.
  std::optional<std::string> Header(std::string_view name) const;
};

// One text frame a client sent.
struct Frame {
  uint64_t session = 0;
  std::string raw;
  std::string event, channel;  // empty when absent or the frame is not a JSON envelope
  json::Json data;             // the "data" member as sent; null when absent
  bool json = false;           // the frame was a JSON object
};

struct Closed {
  uint64_t session = 0;
  int code = 0;
  std::string reason;
};

class Standin {
 public:
  explicit Standin(Options opts = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Listens on 127.0.0.1 and serves from a thread of its own.
  Error Start();
  void Stop();
  uint16_t Port() const;
  // ws[s]://127.0.0.1:PORT/app/KEY?protocol=7&client=js&version=8.4.0-RC2&flash=false
  std::string URL() const;
  // The public-address echo on the same port.
  std::string EchoURL() const;
  // Every line the executable prints (connections, subscriptions, every received frame,
  // closes), called on the server's thread.
  void SetLineSink(std::function<void(const std::string&)> sink);
  void SetBehaviour(Behaviour b);

  // What happened so far.
  std::vector<Handshake> Handshakes() const;
  std::vector<Frame> Frames() const;
  std::vector<Frame> ClientEvents() const;  // frames whose event starts with "client-"
  std::vector<Closed> Closes() const;
  std::vector<std::string> SocketIDs() const;  // in confirmation order
  size_t Accepted() const;  // TCP connections accepted
  size_t Pings() const;     // WebSocket ping control frames received (each answered by a pong)
  size_t Open() const;      // connections currently open
  // Waits until pred (re-checked after every recorded change) holds or timeout passes.
  bool WaitUntil(const std::function<bool(const Standin&)>& pred, Duration timeout) const;
  bool WaitForClientEvents(size_t n, Duration timeout) const;

  // Actions on every open, confirmed connection (for Push: subscribed to channel).
  void Push(const std::string& channel, const std::string& event, const json::Json& data);
  void SendText(const std::string& text);   // any text frame
  void SendPing();                           // {"event":"pusher:ping","data":{}}
  void SendBrokenFraming();                  // bytes that are no WebSocket frame
  void DropAll();                            // close the TCP links without a close frame

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kavro::panelstandin
