#include "presence/presence.h"

#include <openssl/rand.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/loop.h"
#include "core/timefmt.h"
#include "logger/logger.h"
#include "socket/catalogue.h"

namespace kavro::presence {

namespace {

constexpr size_t kMaxReleaseFile = 64 << 10;

std::string systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

System DefaultSystem() {
  System sys;
  sys.ReadFile = [](const std::string& path) { return fs::ReadFile(path, kMaxReleaseFile); };
  sys.Hostname = systemHostname;
  sys.Platform = platform::Current;
  sys.Random = [](uint8_t* buf, size_t n) { return RAND_bytes(buf, static_cast<int>(n)) == 1; };
  return sys;
}

std::string NewBootID(const std::function<bool(uint8_t*, size_t)>& random) {
  uint8_t b[8];
  if (random && random(b, sizeof b))
    return "boot-" + text::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return "boot-" + std::to_string(UnixNanos());
}

std::string OSDescription(const System& sys) {
  if (!sys.ReadFile) return "linux";
  if (auto owrt = sys.ReadFile(sys.OpenWrtReleasePath))
    return platform::ReleaseField(*owrt, "DISTRIB_DESCRIPTION=").value_or("linux");
  if (auto os = sys.ReadFile(sys.OSReleasePath)) return platform::ReleaseField(*os, "PRETTY_NAME=").value_or("linux");
  return "linux";
}

std::shared_ptr<Client> NewClient(Config cfg) { return NewClient(std::move(cfg), DefaultSystem()); }

std::shared_ptr<Client> NewClient(Config cfg, const System& sys) {
  std::shared_ptr<Client> c(new Client());
  cfg.Hostname = std::string(text::TrimSpace(cfg.Hostname));
  if (cfg.Hostname.empty() && sys.Hostname) cfg.Hostname = sys.Hostname();
  if (cfg.HeartbeatInterval <= Duration::zero()) cfg.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (!cfg.ResolveNetworkInfo) cfg.ResolveNetworkInfo = [](const Ctx&, netinfo::Resolver::InfoDone done) { done({}); };
  if (!cfg.Time) cfg.Time = &SystemTime();
  c->cfg_ = std::move(cfg);
  c->bootID_ = NewBootID(sys.Random);
  c->osInfo_ = OSDescription(sys);
  if (!sys.Platform) {
    c->platformKnown_ = true;
  } else {
    sys.Platform([weak = std::weak_ptr<Client>(c)](platform::Info info) {
      if (auto self = weak.lock()) self->platformKnown(std::move(info));
    });
  }
  return c;
}

Client::~Client() {
  std::lock_guard lk(mu_);
  cancelHeartbeatsLocked();
}

bool Client::Enabled() const { return !token().empty() && cfg_.SocketSender != nullptr; }

std::string Client::token() const { return std::string(text::TrimSpace(cfg_.RegistrationToken)); }

platform::Info Client::PlatformInfo() const {
  std::lock_guard lk(mu_);
  return platformInfo_;
}

void Client::platformKnown(platform::Info info) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lk(mu_);
    platformInfo_ = std::move(info);
    platformKnown_ = true;
    waiting.swap(afterPlatform_);
  }
  for (auto& w : waiting) w();
}

void Client::resolve(const Ctx& ctx, netinfo::Resolver::InfoDone done) {
  {
    std::lock_guard lk(mu_);
    if (!platformKnown_) {
      afterPlatform_.push_back([self = shared_from_this(), ctx, done = std::move(done)]() mutable {
        self->cfg_.ResolveNetworkInfo(ctx, std::move(done));
      });
      return;
    }
  }
  cfg_.ResolveNetworkInfo(ctx, std::move(done));
}

namespace {

// Members every presence event carries; the caller adds its own and sorts.
json::OrderedJson baseEvent(std::string_view type, const std::string& token, const netinfo::Info& net) {
  json::OrderedJson e = json::OrderedJson::object();
  e["type"] = type;
  e["token"] = token;
  e["lan_ip"] = net.LANIP;
  e["public_ip"] = net.PublicIP;
  return e;
}

}  // namespace

void Client::addPlatform(json::OrderedJson& e) const {
  platform::Info info = PlatformInfo();
  e["package_arch"] = info.PackageArch;
  e["openwrt_release"] = info.OpenWrtRelease;
}

void Client::addIdentity(json::OrderedJson& e) const {
  e["hostname"] = cfg_.Hostname;
  e["capabilities"] = cfg_.Capabilities;
  e["os"] = osInfo_;
  addPlatform(e);
}

json::OrderedJson Client::RegisterEvent(const netinfo::Info& net) const {
  json::OrderedJson e = baseEvent(panel::kTypeRegister, token(), net);
  e["version"] = cfg_.AgentVersion;
  addIdentity(e);
  json::SortKeys(e);
  return e;
}

json::OrderedJson Client::ConnectedEvent(const netinfo::Info& net) const {
  json::OrderedJson e = baseEvent(panel::kTypePresenceConnected, token(), net);
  e["boot_id"] = bootID_;
  e["agent_version"] = cfg_.AgentVersion;
  addIdentity(e);
  json::SortKeys(e);
  return e;
}

json::OrderedJson Client::HeartbeatEvent(const netinfo::Info& net) const {
  json::OrderedJson e = baseEvent(panel::kTypePresenceHeartbeat, token(), net);
  e["boot_id"] = bootID_;
  addPlatform(e);
  json::SortKeys(e);
  return e;
}

json::OrderedJson Client::DisconnectedEvent(const netinfo::Info& net) const {
  json::OrderedJson e = baseEvent(panel::kTypePresenceDisconnected, token(), net);
  e["boot_id"] = bootID_;
  json::SortKeys(e);
  return e;
}

void Client::cancelHeartbeatsLocked() {
  if (!heartbeats_) return;
  heartbeats_->cancelled = true;
  heartbeats_->timer->Cancel();
  heartbeats_.reset();
}

void Client::SocketConnected(const Ctx& ctx, const std::string& connectionID) {
  if (!Enabled()) return;
  std::string id(text::TrimSpace(connectionID));
  if (id.empty()) return;
  {
    std::lock_guard lk(mu_);
    cancelHeartbeatsLocked();
    connectionID_ = id;
  }
  resolve(ctx, [self = shared_from_this(), ctx, id](netinfo::Info net) { self->connectSequence(ctx, id, net); });
}

void Client::connectSequence(const Ctx& ctx, const std::string& id, const netinfo::Info& net) {
  if (Error err = cfg_.SocketSender->SendMessage(ctx, RegisterEvent(net))) {
    logger::Warn("Lifecycle register message failed", {{"error", err}, {"hostname", cfg_.Hostname}});
    return;
  }
  if (Error err = cfg_.SocketSender->SendMessage(ctx, ConnectedEvent(net))) {
    logger::Warn("Lifecycle connect message failed", {{"error", err}, {"hostname", cfg_.Hostname}});
    return;
  }
  auto hb = std::make_shared<Heartbeats>();
  hb->timer = cfg_.Time->NewTimer();
  {
    std::lock_guard lk(mu_);
    // A disconnect or a newer connection during registration must not leave heartbeats behind.
    if (connectionID_ != id) return;
    heartbeats_ = hb;
  }
  logger::Info("Agent lifecycle connected via WebSocket", {{"hostname", cfg_.Hostname}, {"os", osInfo_}});
  armHeartbeat(hb);
}

// The next heartbeat one interval from now, unless they were cancelled meanwhile.
void Client::armHeartbeat(const std::shared_ptr<Heartbeats>& hb) {
  std::lock_guard lk(mu_);
  if (hb->cancelled) return;
  // The timer belongs to hb: the tick holds it weakly, so cancelled heartbeats are released.
  hb->timer->ArmAfter(cfg_.HeartbeatInterval, [weak_self = weak_from_this(), weak_hb = std::weak_ptr(hb)] {
    auto self = weak_self.lock();
    auto hb = weak_hb.lock();
    if (!self || !hb) return;
    self->resolve(Background(), [self, hb](netinfo::Info net) { self->heartbeat(hb, net); });
  });
}

// After the look-up. The next interval counts from the end of this one's work, so a slow
// address look-up never piles heartbeats up.
void Client::heartbeat(const std::shared_ptr<Heartbeats>& hb, const netinfo::Info& net) {
  {
    std::lock_guard lk(mu_);
    if (hb->cancelled) return;
  }
  if (Error err = cfg_.SocketSender->SendMessage(Background(), HeartbeatEvent(net)))
    logger::Warn("Lifecycle heartbeat failed", {{"error", err}, {"hostname", cfg_.Hostname}});
  armHeartbeat(hb);
}

void Client::SocketDisconnected(const Ctx& ctx, const std::string& connectionID) {
  if (!Enabled()) return;
  {
    std::lock_guard lk(mu_);
    if (connectionID.empty() || connectionID != connectionID_) return;
    cancelHeartbeatsLocked();
    connectionID_.clear();
  }
  resolve(Background(), [self = shared_from_this(), ctx](netinfo::Info net) {
    if (Error err = self->cfg_.SocketSender->SendMessage(ctx, self->DisconnectedEvent(net)))
      logger::Warn("Lifecycle disconnect message failed", {{"error", err}, {"hostname", self->cfg_.Hostname}});
  });
}

void Client::Stop() {
  std::lock_guard lk(mu_);
  cancelHeartbeatsLocked();
  connectionID_.clear();
}

}  // namespace kavro::presence
