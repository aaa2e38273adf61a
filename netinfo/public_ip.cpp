#include "netinfo/public_ip.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "net/ip.h"

namespace kavro::netinfo {

namespace {

// One GET of url through the agent's HTTP client: the status and the first bytes of the body
// are the caller's to judge.
Result<http::Incoming> fetch(const Ctx& ctx, const std::string& url, const PublicIPConfig& cfg) {
  http::Outgoing req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = cfg.Timeout;
  req.max_reply_bytes = cfg.MaxBodyBytes;  // an address fits; a longer body is cut, not read
  req.follow_redirects = true;
  req.ca_file = cfg.CAFile;
  auto r = http::Do(ctx, std::move(req));
  if (!r) return Error::Wrap("get " + url, r.error());
  return r;
}

}  // namespace

PublicIPConfig& DefaultPublicIPConfig() {
  static PublicIPConfig cfg;
  return cfg;
}

std::string PublicAddressText(std::string_view s) {
  auto ip = net::ParseAddress(text::TrimSpace(s));
  if (!ip || !net::IsPublic(*ip)) return "";
  return net::ToText(net::Unmapped(*ip));
}

std::string ExtractPublicIP(std::string_view content_type, std::string_view body) {
  if (text::ToLower(content_type).find("application/json") != std::string::npos) {
    auto parsed = json::Parse(body);
    if (parsed && parsed->is_object()) {
      for (std::string_view key : {"ip", "ip_addr", "ipAddress", "address"}) {
        auto v = json::GetString(*parsed, key);
        if (!v) continue;
        if (auto addr = PublicAddressText(*v); !addr.empty()) return addr;
      }
    }
  }
  return PublicAddressText(body);
}

Result<std::string> DiscoverPublicIP(const Ctx& ctx) { return DiscoverPublicIP(ctx, DefaultPublicIPConfig()); }

Result<std::string> DiscoverPublicIP(const Ctx& ctx, const PublicIPConfig& cfg) {
  for (const auto& url : cfg.Endpoints) {
    // The transfer's own limit is cut to the caller's deadline, so it may expire a moment
    // before the context notices; both mean the caller has run out of time.
    auto left = ctx->Remaining();
    if (ctx->Done() || (left && *left <= Duration::zero())) break;
    auto r = fetch(ctx, url, cfg);
    if (!r || r->status < 200 || r->status > 299) continue;
    if (auto addr = ExtractPublicIP(r->Header("Content-Type"), r->body); !addr.empty()) return addr;
  }
  return Error::New("public ip lookup failed");
}

}  // namespace kavro::netinfo
