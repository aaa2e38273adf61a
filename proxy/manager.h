// Proxy sessions: at most one tracked proxy to a LAN device at a time, a numbered snapshot of
// the session with the last 200 lines of the proxy's rewrite notes, and every change pushed to
// the stream subscribers (each keeps only the newest snapshot), the panel ("kproxy_update",
// "kproxy_proxy_log") and the caller.
//
// Snapshots handed out by the calls below carry the interfaces listed then; those pushed from
// the loop (rewrite notes, a proxy's end) carry the list as last listed, since the loop never
// waits for a tool.
//
// Lock rule: the manager's lock is never held across anything that waits for the loop
// (starting or closing a proxy, sending to the panel, listing interfaces), so the loop, where
// rewrite notes and proxy ends arrive, may always take it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/turns.h"
#include "netinfo/interfaces.h"
#include "proxy/proxy.h"
#include "socket/sender.h"

namespace kavro::proxy {

struct KproxyInterface {
  std::string Name, Address, Network, CIDR;
  json::OrderedJson ToJSON() const;
};

struct KproxySession {
  std::string SessionID;
  std::string State;  // "ready", "failed" or "stopped"
  std::string Detail;
  std::string RouterIP;
  std::string PublicURL;
  int64_t PublicPort = 0;
  int64_t TTL = 0;
  json::OrderedJson ToJSON() const;
};

struct KproxySnapshot {
  bool Active = false;
  int64_t Sequence = 0;
  std::optional<KproxySession> Session;
  std::vector<std::string> Logs;  // always written
  std::vector<KproxyInterface> Interfaces;
  json::OrderedJson ToJSON() const;
};

struct StartRequest {
  std::string Upstream, SourceZone, SourceIP, SourceDev;
  int64_t Port = 0;
  int64_t TTL = 0;
  bool ReplaceExisting = false;
};

// The router's address from a request's Host, as the public URL uses it: the Host when it is
// usable (a name, or an address that is not loopback or unspecified), else br-lan's address,
// else the first usable address, else the Host, else "127.0.0.1".
std::string RouterHost(std::string_view host, const std::vector<netinfo::NetworkInterface>& interfaces, bool listed);
// "http://host:port", an IPv6 address in brackets.
std::string PublicURL(std::string_view router_host, int port);
// The interfaces a client may pick from: IPv4 addresses with their network and prefix length.
std::vector<KproxyInterface> InterfaceOptions(const std::vector<netinfo::NetworkInterface>& listed);

// What a manager uses of the system; empty members get the real ones.
struct KproxyDeps {
  // Lists the LAN interfaces (netinfo::EnumerateInterfaces by default); done runs once, on the
  // loop or inside the call.
  std::function<void(netinfo::InterfacesDone done)> enumerate;
  // A proxy, not yet started (NewDynamicProxy by default).
  std::function<Result<std::shared_ptr<DynamicProxy>>(std::string_view upstream, std::string iface, Duration ttl)> create;
  TimeSource* time = nullptr;
};

class KproxyManager : public std::enable_shared_from_this<KproxyManager> {
 public:
  using Deps = KproxyDeps;

  static std::shared_ptr<KproxyManager> New(std::shared_ptr<socket::Sender> socket, Deps deps = {});

  // The interfaces as listed just now (by deps.enumerate).
  using Listed = Result<std::vector<netinfo::NetworkInterface>>;
  void ListInterfaces(netinfo::InterfacesDone done);

  // Each of these takes the interfaces ListInterfaces just gave, and keeps them for the
  // snapshots.
  KproxySnapshot Status(const Listed& listed);
  std::vector<KproxyInterface> Options(const Listed& listed);
  // Starts and stops list the interfaces themselves and take turns, in the order they were
  // asked for: a start keeps its turn until its proxy listens. done runs once, on the caller's
  // thread (within this call when the start is refused at once) or the loop: with the snapshot
  // and the reply's status, 202 started or 422 failed ("proxy closed before listening" when
  // Shutdown came first).
  using StartDone = std::function<void(const KproxySnapshot&, int status)>;
  void Start(const StartRequest& req, std::string request_host, StartDone done);
  // done runs once, as for Start, with the snapshot after the stop.
  void Stop(std::function<void(const KproxySnapshot&)> done);

  // A stream subscriber: write sends one snapshot and calls written once it is on its way;
  // until then newer snapshots wait in a slot of one (only the newest is kept). The current
  // snapshot is offered at once. write and written run on the loop.
  using Writer = std::function<void(const KproxySnapshot&, std::function<void()> written)>;
  uint64_t Subscribe(Writer write);
  void Unsubscribe(uint64_t id);

  bool Active() const;
  // Closes the tracked proxy (the agent is stopping).
  void Shutdown();

  KproxyManager(std::shared_ptr<socket::Sender> socket, Deps deps);

 private:
  struct Subscriber;
  void note(const std::string& session_id, const std::string& kind, const std::string& message);
  void ended(const std::string& session_id, const std::shared_ptr<DynamicProxy>& p, const Error& err);
  // With mu_ held: the copy handed out, sent to every subscriber and the panel.
  KproxySnapshot broadcastLocked();
  // Under mu_: a new numbered snapshot in place of the current one, broadcast; its copy.
  KproxySnapshot replaceLocked(bool active, std::optional<KproxySession> session, std::vector<std::string> logs);
  // Adds a line to the current log, keeping its last 200.
  void appendLogLocked(std::string line);
  KproxySnapshot copyLocked() const;
  std::vector<KproxyInterface> keepInterfaces(const Listed& listed);
  KproxySnapshot failed(const std::string& session_id, const std::string& error, int64_t ttl);
  // Tracks a proxy that listens now as the session: its snapshot.
  KproxySnapshot started(const std::shared_ptr<DynamicProxy>& p, const std::string& session_id,
                         const std::string& router, int64_t ttl);
  bool linkUp() const;

  std::shared_ptr<socket::Sender> socket_;
  Deps deps_;
  // A start once the interfaces are listed; it ends once the proxy listens or has failed to.
  void startInTurn(const StartRequest& req, const std::string& request_host, const Listed& listed, const StartDone& done,
                   const std::function<void()>& next);
  // Starts and stops, one at a time in the order asked.
  Turns turns_;

  mutable std::mutex mu_;
  std::shared_ptr<DynamicProxy> proxy_;
  std::shared_ptr<DynamicProxy> starting_;  // not listening yet
  bool shut_down_ = false;  // Shutdown came: nothing starts any more
  // Proxies left serving by a start without the replace flag, until their own end.
  std::vector<std::shared_ptr<DynamicProxy>> retired_;
  KproxySnapshot snapshot_;
  int64_t sequence_ = 0;
  std::vector<KproxyInterface> interfaces_;  // as last listed
  std::map<uint64_t, std::shared_ptr<Subscriber>> subs_;
  uint64_t next_sub_ = 1;
};

}  // namespace kavro::proxy
