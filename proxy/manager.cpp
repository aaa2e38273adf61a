#include "proxy/manager.h"

#include "core/loop.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "http/proxy.h"
#include "logger/logger.h"
#include "net/ip.h"

namespace kavro::proxy {

namespace {

constexpr int64_t kDefaultTTLSeconds = 300;
constexpr size_t kMaxLogLines = 200;
// A note names the request's path and the header values it rewrote, which a client chooses:
// kept whole, 200 lines of a 40 KB path would hold 24 MB. Each note keeps this many bytes, then
// "...(N bytes)", in the session log and on the panel link alike.
constexpr size_t kMaxNoteBytes = 1024;

bool usable(std::string_view h) {
  std::string host(text::TrimSpace(h));
  if (host.empty()) return false;
  auto a = net::ParseAddress(host);
  if (!a) return true;  // a name
  return !net::IsLoopback(*a) && !net::IsUnspecified(*a);
}

}  // namespace

json::OrderedJson KproxyInterface::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["name"] = Name;
  if (!Address.empty()) j["address"] = Address;
  if (!Network.empty()) j["network"] = Network;
  if (!CIDR.empty()) j["cidr"] = CIDR;
  return j;
}

json::OrderedJson KproxySession::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["session_id"] = SessionID;
  j["state"] = State;
  if (!Detail.empty()) j["detail"] = Detail;
  if (!RouterIP.empty()) j["router_ip"] = RouterIP;
  if (!PublicURL.empty()) j["public_url"] = PublicURL;
  if (PublicPort != 0) j["public_port"] = PublicPort;
  j["ttl"] = TTL;
  return j;
}

json::OrderedJson KproxySnapshot::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["active"] = Active;
  j["sequence"] = Sequence;
  if (Session) j["session"] = Session->ToJSON();
  j["logs"] = json::OrderedJson::array();
  for (const auto& l : Logs) j["logs"].push_back(l);
  if (!Interfaces.empty()) {
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& i : Interfaces) list.push_back(i.ToJSON());
    j["interfaces"] = std::move(list);
  }
  return j;
}

std::string RouterHost(std::string_view raw, const std::vector<netinfo::NetworkInterface>& interfaces, bool listed) {
  std::string host(text::TrimSpace(raw));
  if (!host.empty()) {
    std::string h, port;
    http::SplitHostPort(host, h, port);
    if (!port.empty()) {
      host = h;
    } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  if (usable(host)) return host;
  if (listed) {
    for (const auto& i : interfaces) {
      if (i.Iface == "br-lan" && usable(i.IP)) return std::string(text::TrimSpace(i.IP));
    }
    for (const auto& i : interfaces) {
      if (usable(i.IP)) return std::string(text::TrimSpace(i.IP));
    }
  }
  return host.empty() ? "127.0.0.1" : host;
}

std::string PublicURL(std::string_view router_host, int port) {
  std::string host(text::TrimSpace(router_host));
  if (host.empty()) host = "127.0.0.1";
  if (auto a = net::ParseAddress(host); a && !net::ToV4(*a)) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port);
}

std::vector<KproxyInterface> InterfaceOptions(const std::vector<netinfo::NetworkInterface>& listed) {
  std::vector<KproxyInterface> out;
  for (const auto& i : listed) {
    std::string cidr = i.CIDR;
    std::optional<net::Prefix> prefix;
    if (cidr.find('/') == std::string::npos) {
      if (auto a = net::ParseAddress(cidr)) prefix = net::MakePrefix(*a, a->is_v4() ? 32 : 128);
    } else {
      auto slash = cidr.find('/');
      auto a = net::ParseAddress(cidr.substr(0, slash));
      auto bits = text::ParseInt(cidr.substr(slash + 1));
      if (a && bits) prefix = net::MakePrefix(*a, static_cast<int>(*bits));
    }
    if (!prefix || !prefix->address().is_v4()) continue;
    KproxyInterface k;
    k.Name = i.Iface;
    k.Address = net::ToText(prefix->address());
    k.Network = net::ToText(net::Masked(*prefix).address());
    k.CIDR = std::to_string(prefix->length());
    out.push_back(std::move(k));
  }
  return out;
}

// ---- subscribers -------------------------------------------------------------------------------

struct KproxyManager::Subscriber : std::enable_shared_from_this<KproxyManager::Subscriber> {
  Writer write;
  // Loop only.
  std::optional<KproxySnapshot> waiting;
  bool writing = false;
  bool closed = false;
  int64_t last = -1;

  void Offer(KproxySnapshot s) {
    if (closed || s.Sequence <= last) return;
    if (writing) {
      if (!waiting || waiting->Sequence < s.Sequence) waiting = std::move(s);
      return;
    }
    last = s.Sequence;
    writing = true;
    write(s, [self = shared_from_this()] {
      self->writing = false;
      if (!self->waiting) return;
      KproxySnapshot next = std::move(*self->waiting);
      self->waiting.reset();
      self->Offer(std::move(next));
    });
  }
};

// ---- the manager -------------------------------------------------------------------------------

std::shared_ptr<KproxyManager> KproxyManager::New(std::shared_ptr<socket::Sender> socket, Deps deps) {
  return std::make_shared<KproxyManager>(std::move(socket), std::move(deps));
}

KproxyManager::KproxyManager(std::shared_ptr<socket::Sender> socket, Deps deps)
    : socket_(std::move(socket)), deps_(std::move(deps)) {
  if (!deps_.enumerate) {
    deps_.enumerate = [](netinfo::InterfacesDone done) { netinfo::EnumerateInterfaces(Background(), std::move(done)); };
  }
  if (!deps_.create) deps_.create = NewDynamicProxy;
}

bool KproxyManager::linkUp() const { return socket_ && socket_->IsConnected(); }

void KproxyManager::ListInterfaces(netinfo::InterfacesDone done) { deps_.enumerate(std::move(done)); }

std::vector<KproxyInterface> KproxyManager::keepInterfaces(const Listed& listed) {
  std::vector<KproxyInterface> options = listed ? InterfaceOptions(*listed) : std::vector<KproxyInterface>{};
  std::lock_guard l(mu_);
  interfaces_ = options;
  return options;
}

KproxySnapshot KproxyManager::copyLocked() const {
  KproxySnapshot s = snapshot_;
  s.Interfaces = interfaces_;
  return s;
}

KproxySnapshot KproxyManager::broadcastLocked() {
  KproxySnapshot copy = copyLocked();
  for (const auto& [id, sub] : subs_) loop::Post([sub = sub, copy] { sub->Offer(copy); });
  if (linkUp()) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["event"] = "kproxy_update";
    payload["data"] = copy.ToJSON();
    // Sent from the loop, which only queues it: the broadcast never waits for the link.
    loop::Post([socket = socket_, payload] {
      if (Error err = socket->SendMessage(Background(), payload))
        logger::Debug("kproxy update not sent", {{"error", err}});
    });
  }
  return copy;
}

KproxySnapshot KproxyManager::Status(const Listed& listed) {
  keepInterfaces(listed);
  std::lock_guard l(mu_);
  return copyLocked();
}

std::vector<KproxyInterface> KproxyManager::Options(const Listed& listed) { return keepInterfaces(listed); }

bool KproxyManager::Active() const {
  std::lock_guard l(mu_);
  return snapshot_.Active;
}

KproxySnapshot KproxyManager::replaceLocked(bool active, std::optional<KproxySession> session,
                                           std::vector<std::string> logs) {
  KproxySnapshot s;
  s.Active = active;
  s.Sequence = ++sequence_;
  s.Session = std::move(session);
  s.Logs = std::move(logs);
  snapshot_ = std::move(s);
  return broadcastLocked();
}

void KproxyManager::appendLogLocked(std::string line) {
  snapshot_.Logs.push_back(std::move(line));
  if (snapshot_.Logs.size() > kMaxLogLines)
    snapshot_.Logs.erase(snapshot_.Logs.begin(), snapshot_.Logs.end() - kMaxLogLines);
}

KproxySnapshot KproxyManager::failed(const std::string& session_id, const std::string& error, int64_t ttl) {
  KproxySession session;
  session.SessionID = session_id;
  session.State = "failed";
  session.Detail = error;
  session.TTL = ttl;
  std::lock_guard l(mu_);
  return replaceLocked(false, std::move(session), {error});
}

void KproxyManager::Start(const StartRequest& req, std::string request_host, StartDone done) {
  turns_.Take([self = shared_from_this(), req, host = std::move(request_host), done = std::move(done)](std::function<void()> next) {
    self->ListInterfaces([self, req, host, done, next](Listed listed) {
      self->startInTurn(req, host, listed, done, next);
    });
  });
}

void KproxyManager::startInTurn(const StartRequest& req, const std::string& request_host, const Listed& listed,
                                const StartDone& done, const std::function<void()>& next) {
  // The answer goes out once the turn has passed on.
  auto finish = [done, next](const KproxySnapshot& snap, int status) {
    next();
    done(snap, status);
  };
  keepInterfaces(listed);
  std::string router = listed ? RouterHost(request_host, *listed, true) : RouterHost(request_host, {}, false);

  std::shared_ptr<DynamicProxy> old;
  if (req.ReplaceExisting) {
    std::lock_guard l(mu_);
    old = std::move(proxy_);
  }
  if (old) old->Close();

  int64_t ttl = req.TTL <= 0 ? kDefaultTTLSeconds : req.TTL;
  std::string iface(text::TrimSpace(req.SourceDev));
  if (iface.empty()) {
    std::string zone = text::ToLower(text::TrimSpace(req.SourceZone));
    if (!zone.empty() && zone != "auto") iface = zone;
  }
  TimeSource& time = deps_.time ? *deps_.time : SystemTime();
  // A lifetime the clock cannot hold is refused like any proxy that cannot be made.
  constexpr int64_t kMaxTTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (ttl > kMaxTTLSeconds) {
    return finish(failed("kproxy-" + std::to_string(UnixNanos(time.WallNow())), "ttl " + std::to_string(ttl) + " is out of range", ttl), 422);
  }
  auto created = deps_.create(req.Upstream, iface, std::chrono::seconds(ttl));
  if (!created) return finish(failed("kproxy-" + std::to_string(UnixNanos(time.WallNow())), created.error().text(), ttl), 422);
  std::shared_ptr<DynamicProxy> p = *created;
  std::string session_id = "kproxy-" + std::to_string(UnixNanos(time.WallNow()));
  p->BindAddr = req.Port > 0 ? ":" + std::to_string(req.Port) : ":0";
  p->Time = deps_.time;
  std::weak_ptr<KproxyManager> weak = weak_from_this();
  p->RewriteLog = [weak, session_id](const std::string& kind, const std::string& message) {
    if (auto self = weak.lock()) self->note(session_id, kind, message);
  };
  // The "upstream" note, one per request, goes to the debug log alone.
  p->RewriteWanted = [](std::string_view kind) {
    return kind != "upstream" || logger::Default().Enabled(logger::Level::Debug);
  };
  {
    std::lock_guard l(mu_);
    // Shutdown closes a proxy that is still opening its listener too; one that came while the
    // interfaces were listed leaves nothing to start.
    if (shut_down_) p->Close();
    else starting_ = p;
  }
  p->Start([self = shared_from_this(), p, session_id, router, ttl, finish](Error err) {
    {
      std::lock_guard l(self->mu_);
      if (self->starting_ == p) self->starting_.reset();
    }
    if (err) return finish(self->failed(session_id, err.text(), ttl), 422);
    finish(self->started(p, session_id, router, ttl), 202);
  });
}

KproxySnapshot KproxyManager::started(const std::shared_ptr<DynamicProxy>& p, const std::string& session_id,
                                      const std::string& router, int64_t ttl) {
  std::string router_ip = router.empty() ? "127.0.0.1" : router;
  std::string url = PublicURL(router_ip, p->Port);
  KproxySession session;
  session.SessionID = session_id;
  session.State = "ready";
  session.Detail = "Kproxy ready at " + url + " -> " + p->TargetURL.String();
  session.RouterIP = router_ip;
  session.PublicURL = url;
  session.PublicPort = p->Port;
  session.TTL = ttl;
  KproxySnapshot copy;
  {
    std::lock_guard l(mu_);
    // Without the replace flag the proxy tracked so far keeps serving until its own end, no
    // longer tracked: it is held here until then. Nothing ends under this lock.
    if (proxy_) retired_.push_back(std::move(proxy_));
    proxy_ = p;
    copy = replaceLocked(true, std::move(session), {});
  }
  std::weak_ptr<KproxyManager> weak = weak_from_this();
  std::weak_ptr<DynamicProxy> weak_proxy = p;
  p->WhenDone([weak, weak_proxy, session_id](const Error& err) {
    auto self = weak.lock();
    auto proxy = weak_proxy.lock();
    if (self && proxy) self->ended(session_id, proxy, err);
  });
  return copy;
}

void KproxyManager::Stop(std::function<void(const KproxySnapshot&)> done) {
  turns_.Take([self = shared_from_this(), done = std::move(done)](std::function<void()> next) {
    self->ListInterfaces([self, done, next](Listed listed) {
    self->keepInterfaces(listed);
    std::shared_ptr<DynamicProxy> old;
    {
      std::lock_guard l(self->mu_);
      old = std::move(self->proxy_);
    }
    if (old) old->Close();
    KproxySnapshot snap;
    {
      std::lock_guard l(self->mu_);
      snap = self->replaceLocked(false, std::nullopt, {});
    }
    next();
    done(snap);
    });
  });
}

void KproxyManager::Shutdown() {
  std::vector<std::shared_ptr<DynamicProxy>> all;
  {
    std::lock_guard l(mu_);
    shut_down_ = true;
    all = std::move(retired_);
    retired_.clear();
    if (proxy_) all.push_back(std::move(proxy_));
    if (starting_) all.push_back(std::move(starting_));
  }
  for (const auto& p : all) p->Close();
}

void KproxyManager::ended(const std::string& session_id, const std::shared_ptr<DynamicProxy>& p, const Error& err) {
  std::shared_ptr<DynamicProxy> gone;  // let go after the lock: an ending proxy ends its server
  std::lock_guard l(mu_);
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if (*it != p) continue;
    gone = std::move(*it);
    retired_.erase(it);
    return;
  }
  if (proxy_ != p || !snapshot_.Session || snapshot_.Session->SessionID != session_id) return;
  ++sequence_;
  snapshot_.Sequence = sequence_;
  snapshot_.Active = false;
  gone = std::move(proxy_);
  if (err) {
    snapshot_.Session->State = "failed";
    snapshot_.Session->Detail = err.text();
    appendLogLocked(err.text());
  } else {
    snapshot_.Session->State = "stopped";
    snapshot_.Session->Detail = "Kproxy stopped";
  }
  broadcastLocked();
}

void KproxyManager::note(const std::string& session_id, const std::string& kind, const std::string& whole) {
  if (kind == "upstream") {
    logger::Debug("kproxy rewrite", {{"session_id", session_id}, {"kind", kind}, {"detail", whole}});
    return;
  }
  logger::Info("kproxy rewrite", {{"session_id", session_id}, {"kind", kind}, {"detail", whole}});
  std::string scratch;
  std::string message(text::Bounded(whole, kMaxNoteBytes, scratch));
  {
    std::lock_guard l(mu_);
    if (snapshot_.Session && snapshot_.Session->SessionID == session_id) {
      appendLogLocked("[" + kind + "] " + message);
      ++sequence_;
      snapshot_.Sequence = sequence_;
      broadcastLocked();
    }
  }
  if (!linkUp()) return;
  json::OrderedJson data = json::OrderedJson::object();
  data["kind"] = kind;
  data["message"] = message;
  data["session_id"] = session_id;
  TimeSource& time = deps_.time ? *deps_.time : SystemTime();
  data["timestamp"] = FormatRFC3339(time.WallNow(), TimeZone::Local, TimePrecision::NanosTrim);
  json::OrderedJson payload = json::OrderedJson::object();
  payload["event"] = "kproxy_proxy_log";
  payload["data"] = std::move(data);
  if (Error err = socket_->SendMessage(Background(), payload)) logger::Debug("kproxy log not sent", {{"error", err}});
}

uint64_t KproxyManager::Subscribe(Writer write) {
  auto sub = std::make_shared<Subscriber>();
  sub->write = std::move(write);
  uint64_t id;
  KproxySnapshot copy;
  {
    std::lock_guard l(mu_);
    id = next_sub_++;
    subs_[id] = sub;
    copy = copyLocked();
  }
  loop::Post([sub, copy] { sub->Offer(copy); });
  return id;
}

void KproxyManager::Unsubscribe(uint64_t id) {
  std::shared_ptr<Subscriber> sub;
  {
    std::lock_guard l(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    sub = std::move(it->second);
    subs_.erase(it);
  }
  loop::Post([sub] { sub->closed = true; });
}

}  // namespace kavro::proxy
