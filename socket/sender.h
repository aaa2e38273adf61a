// The one way out to the panel, as the job managers and presence see it: a payload map sent
// as one client event while the link is up, refused at once otherwise. The socket client
// implements it; tests substitute their own.
#pragma once

#include <functional>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::socket {

class Sender {
 public:
  virtual ~Sender() = default;
  // Lock-free read of the connected flag.
  virtual bool IsConnected() const = 0;
  // Sends payload as one client event; fails at once while disconnected, and never waits for
  // the write (SendMessageThen reports it). Nothing is queued for a link that is down.
  // The payload is a map: its members are written in ascending key order; nested values are
  // written as built (records in declaration order, nested maps sorted by their producer,
  // see json::SortKeys).
  virtual Error SendMessage(const Ctx& ctx, const json::OrderedJson& payload) = 0;

  // The outcome of one frame's write to the socket.
  using WrittenFn = std::function<void(Error)>;
  // As SendMessage, for a sender that must know the event reached the socket (and keep what it
  // reports until then): when the send is accepted, written runs once with the outcome of the
  // frame's write, never inside this call; when it fails at once, written never runs. This
  // default, for senders without a socket, takes an accepted send as written.
  virtual Error SendMessageThen(const Ctx& ctx, const json::OrderedJson& payload, WrittenFn written) {
    Error err = SendMessage(ctx, payload);
    if (!err && written) written(Error());
    return err;
  }
};

}  // namespace kavro::socket
