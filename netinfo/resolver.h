// Where the router is: its LAN address and its public address, cached for a time-to-live so
// that presence's frequent events do not run the look-ups each time. A refresh in which both
// look-ups fail keeps the previous values. The LAN look-up's tools are followed from the loop
// (no thread waits for them); the public one is a transfer on the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kavro::netinfo {

struct Info {
  std::string LANIP;     // "lan_ip": dotted IPv4, or empty
  std::string PublicIP;  // "public_ip": canonical IPv4 or IPv6 text, or empty
};
json::OrderedJson ToJSON(const Info& info);

// Must outlive the look-ups it starts.
class Resolver {
 public:
  // Zero or negative disables the cache.
  Duration TTL{};
  // Both call done once, on the loop (a stand-in may answer inside the call).
  using AddressDone = std::function<void(Result<std::string>)>;
  std::function<void(AddressDone done)> ResolveLANIP;
  std::function<void(const Ctx&, AddressDone done)> ResolvePublicIP;
  // Clock of the cache; tests move it.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };

  // The current addresses, to done: at once, inside this call, when the cache serves them,
  // otherwise on the loop. Never fails (a failed look-up gives an empty field). The look-ups run without
  // the lock, so concurrent callers may resolve at the same time.
  using InfoDone = std::function<void(Info)>;
  void Current(const Ctx& ctx, InfoDone done);

 private:
  std::mutex mu_;
  Info cached_;
  Clock::time_point cachedAt_{};
  bool haveCached_ = false;
};

// Current of r, or an empty Info when there is no resolver.
void CurrentOf(Resolver* r, const Ctx& ctx, Resolver::InfoDone done);

// The resolver start-up uses: the given time-to-live, DiscoverLANIP and DiscoverPublicIP with
// the default system hooks and echo endpoints.
std::shared_ptr<Resolver> NewResolver(Duration ttl);

}  // namespace kavro::netinfo
