// A job module as the API server sees it: the routes it adds to the table, at the module's
// place, and whether it keeps the agent busy. The network scan, Tuya, proxy and backup modules
// live beside their domain and implement this; agent/ builds them, the server registers their
// routes and keeps them, and asks nothing else of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/http.h"

namespace kavro::api {

// How a route's handler runs: on the loop when it never blocks (and never waits for a send),
// otherwise on the pool; with its body streamed or whole.
struct RouteMode {
  bool on_loop = false;
  bool stream_body = false;
  // The reply is an event stream with no end of its own: a stop ends it at once instead of
  // waiting for it.
  bool open_ended = false;
};

struct Route {
  std::string path;  // matched exactly
  Handler handler;   // the server puts the token check in front of it
  RouteMode mode;
};

class Module {
 public:
  virtual ~Module() = default;
  // The module's routes, in table order.
  virtual std::vector<Route> Routes() = 0;
  // Why the module keeps the agent busy ("network scan running"); nothing while it is idle.
  virtual std::optional<std::string> Busy() const = 0;
};

}  // namespace kavro::api
