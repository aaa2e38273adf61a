// The agent's one proxy rule, for every connection it makes out (the panel link and the HTTP
// client): the proxy the environment names for a destination, and the small host:port helpers
// the rule and URL parsing share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavro::http {

struct ProxyTarget {
  std::string host, port;  // port defaults to 80
  std::string user, password;
  bool has_user = false;
  std::string Authority() const;
  // "Basic " and the credentials, for Proxy-Authorization; empty without a user.
  std::string Credentials() const;
};

using EnvLookup = std::function<std::string(const std::string&)>;
// The process environment; an unset variable reads as empty.
EnvLookup ProcessEnv();

// The proxy for a connection to host:port, from HTTPS_PROXY (secure: TLS to the destination)
// or HTTP_PROXY and NO_PROXY, upper-case names taking precedence over lower-case ones. None for
// "localhost", loopback addresses, NO_PROXY matches ("*", exact addresses, CIDR prefixes,
// domains with their subdomains, ".domain" for subdomains only, each optionally with ":port")
// and an empty variable. A proxy value without a scheme is taken as http; only http proxies
// are supported ("unsupported proxy scheme", "invalid proxy address").
Result<std::optional<ProxyTarget>> ProxyFor(bool secure, const std::string& host, const std::string& port,
                                            const EnvLookup& getenv);
// The same for a URL: https and wss are secure; the port defaults by scheme.
Result<std::optional<ProxyTarget>> ProxyForURL(const std::string& url, const EnvLookup& getenv);

// The request that asks the proxy p for a tunnel to authority ("host:port"), with p's
// credentials when it has them.
std::string TunnelRequest(const std::string& authority, const ProxyTarget& p);
// The proxy's answer to it, from its status, reason and the bytes that came after its head:
// success for 2xx with nothing after it; "proxy refused the tunnel: CODE REASON" or "proxy sent
// data before the tunnel opened" otherwise.
Error TunnelAnswer(unsigned status, std::string_view reason, size_t bytes_after_head);

// "host:port", IPv6 addresses in brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);
// Splits "host:port", "[v6]:port", "[v6]" or a bare host (a bare IPv6 address has no port).
void SplitHostPort(std::string_view s, std::string& host, std::string& port);
// Decimal, 0 to 65535.
bool ValidPort(const std::string& port);
// %XX escapes of URL user information; "invalid URL escape" for a broken one.
Result<std::string> Unescape(std::string_view s);

}  // namespace kavro::http
