#include "netinfo/public_ip.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/loop.h"
#include "core/text.h"
#include "http/client.h"
#include "net/ip.h"

namespace kavro::netinfo {

namespace {

// The endpoints tried one after the other, each with one GET through the agent's HTTP client:
// the status and the first bytes of the body are judged here.
struct Lookup : std::enable_shared_from_this<Lookup> {
  Ctx ctx;
  PublicIPConfig cfg;
  PublicIPDone done;
  size_t next = 0;

  void tryNext() {
    // The transfer's own limit is cut to the caller's deadline, so it may expire a moment
    // before the context notices; both mean the caller has run out of time.
    auto left = ctx->Remaining();
    if (next >= cfg.Endpoints.size() || ctx->Done() || (left && *left <= Duration::zero()))
      return done(Error::New("public ip lookup failed"));
    http::Outgoing req;
    req.url = cfg.Endpoints[next++];
    req.headers = {{"Accept", "application/json"}};
    req.timeout = cfg.Timeout;
    req.max_reply_bytes = cfg.MaxBodyBytes;  // an address fits; a longer body is cut, not read
    req.follow_redirects = true;
    req.ca_file = cfg.CAFile;
    http::Start(ctx, std::move(req), [self = shared_from_this()](Result<http::Incoming> r) {
      if (r && r->status >= 200 && r->status <= 299) {
        if (auto addr = ExtractPublicIP(r->Header("Content-Type"), r->body); !addr.empty()) return self->done(addr);
      }
      self->tryNext();
    });
  }
};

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

void DiscoverPublicIP(const Ctx& ctx, PublicIPDone done) { DiscoverPublicIP(ctx, DefaultPublicIPConfig(), std::move(done)); }

void DiscoverPublicIP(const Ctx& ctx, const PublicIPConfig& cfg, PublicIPDone done) {
  auto lookup = std::make_shared<Lookup>();
  lookup->ctx = ctx;
  lookup->cfg = cfg;
  lookup->done = std::move(done);
  // The first attempt starts on the loop like the others, so done never runs inside this call.
  loop::Post([lookup] { lookup->tryNext(); });
}

}  // namespace kavro::netinfo
