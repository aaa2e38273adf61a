// Where the socket client connects: the parsed WebSocket URL and the HTTP proxy the
// environment names for it. Pure functions, so the rules are testable without a network.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/proxy.h"

namespace kavro::socket {

struct Endpoint {
  bool secure = false;        // "wss"
  std::string host;           // name or address, without IPv6 brackets
  std::string port;           // explicit port, or 80 / 443 by scheme
  std::string host_header;    // host as written in the URL (with its port when given)
  std::string target;         // path and query exactly as written ("/" when the path is empty)
  std::string user, password; // user information of the URL, decoded; sent as basic auth
  bool has_user = false;
  // host:port for dialling and CONNECT, IPv6 addresses in brackets.
  std::string Authority() const;
};

// Accepts "ws" and "wss" URLs only (scheme case-insensitive); the fragment is dropped.
Result<Endpoint> ParseURL(std::string_view url);

// The URL as written, with the password of its user information replaced by "xxxxx": the form
// that may be logged.
std::string RedactURL(std::string_view url);

using http::EnvLookup;
using http::ProxyTarget;

// The proxy for ep by the agent's proxy rule (http::ProxyFor): HTTP_PROXY for ws, HTTPS_PROXY
// for wss, NO_PROXY.
Result<std::optional<ProxyTarget>> ProxyFor(const Endpoint& ep, const EnvLookup& getenv);

}  // namespace kavro::socket
