#include "netinfo/resolver.h"

#include "netinfo/lan.h"
#include "netinfo/public_ip.h"

namespace kavro::netinfo {

json::OrderedJson ToJSON(const Info& info) {
  json::OrderedJson j = json::OrderedJson::object();
  j["lan_ip"] = info.LANIP;
  j["public_ip"] = info.PublicIP;
  return j;
}

Info Resolver::Current(const Ctx& ctx) {
  {
    std::lock_guard lk(mu_);
    if (haveCached_ && TTL > Duration::zero() && Now() - cachedAt_ < TTL) return cached_;
  }
  Info fresh;
  if (ResolveLANIP) {
    auto lan = ResolveLANIP();
    if (lan) fresh.LANIP = std::move(*lan);
  }
  if (ResolvePublicIP) {
    auto pub = ResolvePublicIP(ctx);
    if (pub) fresh.PublicIP = std::move(*pub);
  }
  std::lock_guard lk(mu_);
  if (!fresh.LANIP.empty() || !fresh.PublicIP.empty() || !haveCached_) {
    cached_ = std::move(fresh);
    cachedAt_ = Now();
    haveCached_ = true;
  }
  return cached_;
}

Info CurrentOf(Resolver* r, const Ctx& ctx) { return r ? r->Current(ctx) : Info{}; }

std::shared_ptr<Resolver> NewResolver(Duration ttl) {
  auto r = std::make_shared<Resolver>();
  r->TTL = ttl;
  r->ResolveLANIP = [] { return DiscoverLANIP(); };
  r->ResolvePublicIP = [](const Ctx& ctx) { return DiscoverPublicIP(ctx); };
  return r;
}

}  // namespace kavro::netinfo
