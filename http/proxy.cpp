#include "http/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/beast/core/detail/base64.hpp>
#include <curl/curl.h>

#include "core/text.h"
#include "net/ip.h"

namespace kavro::http {

namespace {

std::string lower(std::string_view s) { return text::ToLower(s); }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescapeImpl(std::string_view s) {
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
    SplitHostPort(entry, ehost, eport);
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

// The proxy setting for a secure or a plain destination ("" when none).
std::string proxySetting(bool secure, const EnvLookup& getenv) {
  return secure ? firstSet(getenv, "HTTPS_PROXY", "https_proxy") : firstSet(getenv, "HTTP_PROXY", "http_proxy");
}

}  // namespace

Result<std::string> Unescape(std::string_view s) { return unescapeImpl(s); }

void SplitHostPort(std::string_view s, std::string& host, std::string& port) {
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

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoi(port) <= 65535;
}

std::string ProxyTarget::Authority() const { return JoinHostPort(host, port); }

std::string ProxyTarget::Credentials() const {
  if (!has_user) return "";
  namespace b64 = boost::beast::detail::base64;
  std::string plain = user + ":" + password;
  std::string enc(b64::encoded_size(plain.size()), '\0');
  enc.resize(b64::encode(enc.data(), plain.data(), plain.size()));
  return "Basic " + enc;
}

std::string TunnelRequest(const std::string& authority, const ProxyTarget& p) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (p.has_user) req += "Proxy-Authorization: " + p.Credentials() + "\r\n";
  return req + "\r\n";
}

Error TunnelAnswer(unsigned status, std::string_view reason, size_t bytes_after_head) {
  if (status < 200 || status > 299) {
    return Error::New("proxy refused the tunnel: " + std::to_string(status) + " " + std::string(reason));
  }
  if (bytes_after_head != 0) return Error::New("proxy sent data before the tunnel opened");
  return Error();
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

Result<std::optional<ProxyTarget>> ProxyFor(bool secure, const std::string& rawHost, const std::string& port,
                                            const EnvLookup& getenv) {
  std::string value = proxySetting(secure, getenv);
  if (value.empty()) return std::optional<ProxyTarget>{};
  std::string host = lower(rawHost);
  auto addr = net::ParseAddress(host);
  if (host == "localhost" || (addr && net::IsLoopback(*addr))) return std::optional<ProxyTarget>{};
  if (noProxyMatches(firstSet(getenv, "NO_PROXY", "no_proxy"), rawHost, port)) {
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
    auto user = Unescape(info.substr(0, colon));
    auto pass = Unescape(colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1));
    if (!user.ok() || !pass.ok()) return Error::New("invalid proxy address");
    p.user = *user;
    p.password = *pass;
    p.has_user = true;
  }
  SplitHostPort(v, p.host, p.port);
  if (p.port.empty()) p.port = "80";
  if (p.host.empty() || !ValidPort(p.port)) return Error::New("invalid proxy address");
  return std::optional<ProxyTarget>{p};
}

Result<std::optional<ProxyTarget>> ProxyForURL(const std::string& url, const EnvLookup& getenv) {
  // Without a proxy setting for the URL's scheme the answer is known before the URL is read.
  if (auto sep = url.find("://"); sep != std::string::npos) {
    std::string scheme = lower(std::string_view(url).substr(0, sep));
    bool secure = scheme == "https" || scheme == "wss";
    if ((scheme == "http" || scheme == "ws" || secure) && proxySetting(secure, getenv).empty())
      return std::optional<ProxyTarget>{};
  }
  CURLU* u = curl_url();
  if (!u) return Error::New("parse url: out of memory");
  std::string scheme, host, port;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = lower(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK && part) port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = (scheme == "https" || scheme == "wss") ? "443" : "80";
  return ProxyFor(scheme == "https" || scheme == "wss", host, port, getenv);
}

}  // namespace kavro::http
