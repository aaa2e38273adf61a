#include "netinfo/resolver.h"

#include "core/loop.h"
#include "netinfo/lan.h"
#include "netinfo/public_ip.h"

namespace kavro::netinfo {

json::OrderedJson ToJSON(const Info& info) {
  json::OrderedJson j = json::OrderedJson::object();
  j["lan_ip"] = info.LANIP;
  j["public_ip"] = info.PublicIP;
  return j;
}

void Resolver::Current(const Ctx& ctx, InfoDone done) {
  {
    std::lock_guard lk(mu_);
    if (haveCached_ && TTL > Duration::zero() && Now() - cachedAt_ < TTL) return done(cached_);
  }
  // The public look-up, then the cache: on the loop.
  auto publicStep = [this, ctx, done](Info fresh) mutable {
    auto store = [this, done](Info fresh) {
      Info out;
      {
        std::lock_guard lk(mu_);
        if (!fresh.LANIP.empty() || !fresh.PublicIP.empty() || !haveCached_) {
          cached_ = std::move(fresh);
          cachedAt_ = Now();
          haveCached_ = true;
        }
        out = cached_;
      }
      done(std::move(out));
    };
    if (!ResolvePublicIP) return store(std::move(fresh));
    ResolvePublicIP(ctx, [fresh, store](Result<std::string> pub) mutable {
      if (pub) fresh.PublicIP = std::move(*pub);
      store(std::move(fresh));
    });
  };
  if (!ResolveLANIP) return loop::Post([publicStep]() mutable { publicStep(Info{}); });
  // The LAN look-up's tools are followed from the loop: no thread waits for them.
  ResolveLANIP([publicStep](Result<std::string> lan) mutable {
    Info fresh;
    if (lan) fresh.LANIP = std::move(*lan);
    loop::Post([publicStep, fresh = std::move(fresh)]() mutable { publicStep(std::move(fresh)); });
  });
}

void CurrentOf(Resolver* r, const Ctx& ctx, Resolver::InfoDone done) {
  if (!r) return done(Info{});
  r->Current(ctx, std::move(done));
}

std::shared_ptr<Resolver> NewResolver(Duration ttl) {
  auto r = std::make_shared<Resolver>();
  r->TTL = ttl;
  r->ResolveLANIP = [](Resolver::AddressDone done) { DiscoverLANIP(std::move(done)); };
  r->ResolvePublicIP = [](const Ctx& ctx, Resolver::AddressDone done) { DiscoverPublicIP(ctx, std::move(done)); };
  return r;
}

}  // namespace kavro::netinfo
