#include "socket/endpoint.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "http/proxy.h"

namespace kavro::socket {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Endpoint::Authority() const { return http::JoinHostPort(host, port); }

std::string RedactURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t auth = sep + 3;
  size_t end = url.find_first_of("/?#", auth);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(auth, end - auth).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = url.substr(auth, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth + colon + 1));
  out += "xxxxx";
  out += url.substr(auth + at);
  return out;
}

Result<Endpoint> ParseURL(std::string_view url) {
  const Error malformed = Error::New("malformed ws or wss URL");
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return malformed;
  std::string scheme = lower(url.substr(0, sep));
  Endpoint ep;
  if (scheme == "wss") {
    ep.secure = true;
  } else if (scheme != "ws") {
    return malformed;
  }
  std::string_view rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    auto colon = info.find(':');
    auto user = http::Unescape(info.substr(0, colon));
    auto pass = http::Unescape(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user.ok() || !pass.ok()) return malformed;
    ep.user = *user;
    ep.password = *pass;
    ep.has_user = true;
  }
  http::SplitHostPort(auth, ep.host, ep.port);
  if (ep.host.empty()) return malformed;
  if (ep.port.empty()) {
    if (auth.size() && auth.back() == ':') return malformed;
    ep.port = ep.secure ? "443" : "80";
  } else if (!http::ValidPort(ep.port)) {
    return Error::New("invalid port in URL");
  }
  ep.host_header = std::string(auth);
  if (tail.empty() || tail.front() == '?') {
    ep.target = std::string(tail);
    ep.target.insert(0, 1, '/');
  } else {
    ep.target = std::string(tail);
  }
  // A bare "?" carries no query.
  if (!ep.target.empty() && ep.target.back() == '?') ep.target.pop_back();
  return ep;
}

Result<std::optional<ProxyTarget>> ProxyFor(const Endpoint& ep, const EnvLookup& getenv) {
  return http::ProxyFor(ep.secure, ep.host, ep.port, getenv);
}

}  // namespace kavro::socket
