// The one way out to the panel, as the job managers and presence see it: a payload map sent
// as one client event while the link is up, refused at once otherwise. The socket client
// implements it; tests substitute their own.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::socket {

class Sender {
 public:
  virtual ~Sender() = default;
  // Lock-free read of the connected flag.
  virtual bool IsConnected() const = 0;
  // Sends payload as one client event; fails at once while disconnected. Nothing is queued.
  // The payload is a map: its members are written in ascending key order; nested values are
  // written as built (records in declaration order, nested maps sorted by their producer,
  // see json::SortKeys).
  virtual Error SendMessage(const Ctx& ctx, const json::OrderedJson& payload) = 0;
};

}  // namespace kavro::socket
