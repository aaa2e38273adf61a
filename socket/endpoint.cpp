#include "socket/endpoint.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "net/ip.h"

namespace kavro::socket {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Error::New("invalid URL escape");
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::New("invalid URL escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The address s names, IPv4-mapped addresses as IPv4 ones; nullopt for host names.
std::optional<net::Address> hostAddress(std::string_view s) {
  auto a = net::ParseAddress(s);
  if (!a) return std::nullopt;
  return net::Unmapped(*a);
}

// Whether the NO_PROXY block block/bits holds ip. Block and host compare within one family, so
// ::/0 holds no IPv4 host.
bool inBlock(const net::Address& block, int64_t bits, const net::Address& ip) {
  if (block.is_v4() != ip.is_v4() || bits < 0 || bits > 128) return false;
  auto prefix = net::MakePrefix(block, static_cast<int>(bits));
  return prefix && net::PrefixContains(*prefix, ip);
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host (a bare IPv6 address has no port).
void splitHostPort(std::string_view s, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) {
      host = s;
      return;
    }
    host = s.substr(1, close - 1);
    if (close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    return;
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    return;
  }
  host = s;
}

std::string authority(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool validPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(port) <= 65535;
}

bool noProxyMatches(std::string_view noProxy, const std::string& rawHost, const std::string& port) {
  std::string host = lower(rawHost);
  auto ip = hostAddress(host);
  for (auto& raw : text::Split(noProxy, ',')) {
    std::string entry = lower(text::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto block = hostAddress(entry.substr(0, slash));
      auto bits = text::ParseInt(entry.substr(slash + 1));
      if (block && bits && ip && inBlock(*block, *bits, *ip)) return true;
      continue;
    }
    if (auto eip = hostAddress(entry)) {
      if (ip == eip) return true;
      continue;
    }
    std::string ehost, eport;
    splitHostPort(entry, ehost, eport);
    if (auto eip = hostAddress(ehost)) {
      if (ip == eip && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    bool matchExact = false;
    if (ehost.empty()) continue;
    if (ehost.front() != '.') {
      matchExact = true;
      ehost.insert(0, 1, '.');
    }
    bool suffix = host.size() > ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if ((suffix || (matchExact && host == ehost.substr(1))) && (eport.empty() || eport == port)) return true;
  }
  return false;
}

std::string firstSet(const EnvLookup& getenv, const char* upper, const char* lowerName) {
  std::string v = getenv(upper);
  if (v.empty()) v = getenv(lowerName);
  return v;
}

}  // namespace

std::string Endpoint::Authority() const { return authority(host, port); }
std::string ProxyTarget::Authority() const { return authority(host, port); }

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
    auto user = unescape(info.substr(0, colon));
    auto pass = unescape(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user.ok() || !pass.ok()) return malformed;
    ep.user = *user;
    ep.password = *pass;
    ep.has_user = true;
  }
  splitHostPort(auth, ep.host, ep.port);
  if (ep.host.empty()) return malformed;
  if (ep.port.empty()) {
    if (auth.size() && auth.back() == ':') return malformed;
    ep.port = ep.secure ? "443" : "80";
  } else if (!validPort(ep.port)) {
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
  std::string value = ep.secure ? firstSet(getenv, "HTTPS_PROXY", "https_proxy")
                                : firstSet(getenv, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::optional<ProxyTarget>{};
  std::string host = lower(ep.host);
  auto addr = net::ParseAddress(host);
  if (host == "localhost" || (addr && net::IsLoopback(*addr))) return std::optional<ProxyTarget>{};
  if (noProxyMatches(firstSet(getenv, "NO_PROXY", "no_proxy"), ep.host, ep.port)) {
    return std::optional<ProxyTarget>{};
  }
  std::string_view v = value;
  std::string scheme = "http";
  if (auto sep = v.find("://"); sep != std::string_view::npos) {
    scheme = lower(v.substr(0, sep));
    v = v.substr(sep + 3);
  }
  if (scheme != "http") return Error::New("unsupported proxy scheme \"" + scheme + "\"");
  if (auto slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
  ProxyTarget p;
  if (auto at = v.rfind('@'); at != std::string_view::npos) {
    std::string_view info = v.substr(0, at);
    v = v.substr(at + 1);
    auto colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    auto pass = unescape(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user.ok() || !pass.ok()) return Error::New("invalid proxy address");
    p.user = *user;
    p.password = *pass;
    p.has_user = true;
  }
  splitHostPort(v, p.host, p.port);
  if (p.port.empty()) p.port = "80";
  if (p.host.empty() || !validPort(p.port)) return Error::New("invalid proxy address");
  return std::optional<ProxyTarget>{p};
}

}  // namespace kavro::socket
