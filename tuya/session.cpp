#include "tuya/session.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/loop.h"
#include "core/text.h"
#include "logger/logger.h"
#include "tuya/arp.h"
#include "tuya/cache.h"
#include "tuya/crypto.h"
#include "tuya/tcp_conn.h"

namespace kavro::tuya {
namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kProofSize = 32;

std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}

SessionHooks& processHooks() {
  static SessionHooks hooks;
  return hooks;
}

// Fills whatever the caller left empty with the real implementation.
SessionHooks withDefaults(SessionHooks h) {
  if (!h.dial) h.dial = dialTCP;
  if (!h.time) h.time = &SystemTime();
  if (!h.unixNow) h.unixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (!h.resolveDeviceIP) {
    h.resolveDeviceIP = [](const Ctx& ctx, const std::string& mac, std::function<void(std::string)> done) {
      ResolveDeviceIP(mac, ctx, std::move(done));
    };
  }
  if (h.timeout <= Duration::zero()) h.timeout = kSessionTimeout;
  if (h.port <= 0) h.port = kLocalPort;
  return h;
}

std::string prefixText(uint32_t prefix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", prefix);
  return buf;
}

std::string versionHeader(std::string_view versionBytes) {
  std::string h(versionBytes);
  h.append(12, '\0');
  return h;
}

}  // namespace

std::string signV31(std::string_view key, std::string_view body) {
  std::string text = "data=";
  text += body;
  text += "||lpv=3.1||";
  text += key;
  return text::HexEncode(MD5(text)).substr(8, 16);
}

Result<std::string> sealV31(std::string_view key, std::string_view payload) {
  auto enc = encryptECB(key, payload);
  if (!enc) return enc.error();
  std::string body = Base64Encode(*enc);
  return "3.1" + signV31(key, body) + body;
}

Result<std::string> openV31(std::string_view key, std::string_view payload) {
  if (payload.size() < kV31HeaderSize) return Error::New("tuya 3.1 payload shorter than its header");
  std::string_view body = payload.substr(kV31HeaderSize);
  // The signature is not checked: a reply under another key shows as one that does not decrypt
  // to JSON. Older firmware sends the ciphertext without base64.
  auto raw = Base64Decode(body);
  return DecryptECB(key, raw ? std::string_view(*raw) : body);
}

SessionHooks DefaultSessionHooks() {
  std::lock_guard<std::mutex> lock(hooksMu());
  return withDefaults(processHooks());
}

void SetDefaultSessionHooks(SessionHooks hooks) {
  std::lock_guard<std::mutex> lock(hooksMu());
  processHooks() = std::move(hooks);
}

std::string normalizeTuyaVersion(std::string_view version) {
  for (std::string_view v : {"3.5", "3.4", "3.3", "3.2"}) {
    if (version.substr(0, 3) == v) return std::string(v);
  }
  return "3.1";
}

Result<std::string> deriveSessionKey(std::string_view key, std::string_view localNonce, std::string_view remoteNonce,
                                     std::string_view version) {
  if (localNonce.size() < kNonceSize || remoteNonce.size() < kNonceSize) {
    return Error::New("session nonces must be 16 bytes");
  }
  std::string x(kNonceSize, '\0');
  for (size_t i = 0; i < kNonceSize; i++) x[i] = static_cast<char>(localNonce[i] ^ remoteNonce[i]);
  if (version == "3.5") {
    auto sealed = encryptGCM(key, x, localNonce.substr(0, 12), {});
    if (!sealed) return sealed.error();
    return sealed->ciphertext.substr(0, kNonceSize);
  }
  return encryptECBNoPadding(key, x);
}

Result<localClient> newLocalClient(const std::string& mac, const std::string& ip, const std::string& deviceID,
                                   const std::string& localKey, const std::string& version,
                                   const SessionHooks& hooks) {
  if (ip.empty()) return Error::New("device MAC not found in cache/ARP");
  SessionHooks h = withDefaults(hooks);
  localClient c;
  c.mac_ = NormalizeMAC(mac);
  c.ip_ = ip;
  c.deviceID_ = deviceID;
  c.version_ = normalizeTuyaVersion(version.empty() ? "3.3" : version);
  c.versionBytes_ = c.version_;
  c.versionHdr_ = versionHeader(c.versionBytes_);
  c.realKey_ = localKey;
  c.localKey_ = localKey;
  c.seq_ = 1;
  c.hooks_ = std::move(h);
  return c;
}

std::pair<uint32_t, std::string> localClient::buildStatusPayload() const {
  if (sessionVersion()) return {kCmdDPQueryNew, "{}"};
  json::Json p = json::Json::object();
  p["devId"] = deviceID_;
  p["gwId"] = deviceID_;
  p["t"] = std::to_string(hooks_.unixNow());
  p["uid"] = deviceID_;
  return {kCmdDPQuery, json::Encode(p)};
}

std::pair<uint32_t, std::string> localClient::buildControlPayload(const json::Json& dps) const {
  json::Json p = json::Json::object();
  if (sessionVersion()) {
    p["data"] = json::Json{{"dps", dps}};
    p["protocol"] = 5;
    p["t"] = hooks_.unixNow();
    return {kCmdControlNew, json::Encode(p)};
  }
  p["devId"] = deviceID_;
  p["dps"] = dps;
  p["t"] = std::to_string(hooks_.unixNow());
  p["uid"] = deviceID_;
  return {kCmdControl, json::Encode(p)};
}

std::string localClient::address() const {
  std::string port = std::to_string(hooks_.port);
  if (ip_.find(':') != std::string::npos) return "[" + ip_ + "]:" + port;
  return ip_ + ":" + port;
}

void localClient::close() {
  localKey_ = realKey_;
  localNonce_.clear();
  remoteNonce_.clear();
  seq_ = 1;
}

Result<std::string> localClient::encodePacket(uint32_t cmd, std::string_view payload) {
  bool hdr = !noVersionHeaderCommand(cmd);
  localMessage m;
  m.seq = seq_;
  m.cmd = cmd;
  Result<std::string> frame = std::string();
  if (version_ == "3.5") {
    m.prefix = kPrefix6699;
    m.payload = hdr ? versionHdr_ + std::string(payload) : std::string(payload);
    frame = pack6699Message(localKey_, m);
  } else if (version_ == "3.4") {
    auto enc = encryptECB(localKey_, hdr ? versionHdr_ + std::string(payload) : std::string(payload));
    if (!enc) return enc.error();
    m.payload = std::move(enc.value());
    frame = pack55AAmessage(localKey_, m);
  } else if (version_ == "3.1") {
    // 3.1 devices read queries in clear and only controls in the signed form.
    if (cmd == kCmdControl) {
      auto sealed = sealV31(localKey_, payload);
      if (!sealed) return sealed.error();
      m.payload = std::move(sealed.value());
    } else {
      m.payload = std::string(payload);
    }
    frame = pack55AAmessage("", m);
  } else {
    auto enc = encryptECB(localKey_, payload);
    if (!enc) return enc.error();
    // 3.2 and 3.3 put the header in clear before the ciphertext.
    m.payload = hdr ? versionHdr_ + enc.value() : std::move(enc.value());
    frame = pack55AAmessage("", m);
  }
  if (!frame) return frame;
  seq_++;
  return frame;
}

Result<std::string> localClient::negotiationStart() {
  localNonce_ = std::string(sessionLocalNonce);
  return encodePacket(kCmdSessKeyNegStart, localNonce_);
}

Result<std::string> localClient::negotiationFinish(const localMessage& reply) {
  if (reply.cmd != kCmdSessKeyNegResp) {
    return Error::New("session negotiation step 2 returned wrong command: " + std::to_string(reply.cmd));
  }
  std::string plain;
  if (version_ == "3.4") {
    auto dec = DecryptECB(realKey_, reply.payload);
    if (!dec) return dec.error();
    plain = std::move(dec.value());
  } else {
    plain = reply.payload;
  }
  if (plain.size() < kNonceSize + kProofSize) return Error::New("session negotiation response too short");
  remoteNonce_ = plain.substr(0, kNonceSize);
  if (!ConstantTimeEqual(plain.substr(kNonceSize, kProofSize), computeSHA256HMAC(realKey_, localNonce_))) {
    return Error::New("session negotiation hmac mismatch");
  }
  // The last frame still goes under the device key; the session key holds from the next one.
  auto frame = encodePacket(kCmdSessKeyNegFinish, computeSHA256HMAC(realKey_, remoteNonce_));
  if (!frame) return frame;
  auto key = deriveSessionKey(realKey_, localNonce_, remoteNonce_, version_);
  if (!key) return key.error();
  localKey_ = std::move(key.value());
  return frame;
}

Result<json::Json> localClient::decodePayload(std::string_view payload) const {
  std::string data(payload);
  if (version_ == "3.4") {
    auto dec = DecryptECB(localKey_, data);
    if (!dec) {
      logger::Warn("tuya v3.4 decode failed",
                   {{"payload_len", payload.size()},
                    {"payload_prefix", text::HexEncode(payload.substr(0, 24))}});
      return dec.error();
    }
    data = std::move(dec.value());
  }
  if (data.size() > 2 && data.compare(0, 3, "3.1") == 0) {
    auto dec = openV31(localKey_, data);
    if (!dec) return dec.error();
    data = std::move(dec.value());
  } else if (version_ != "3.1") {
    if (data.compare(0, versionBytes_.size(), versionBytes_) == 0) {
      if (data.size() < kVersionHeaderSize) return Error::New("tuya payload shorter than its version header");
      data.erase(0, kVersionHeaderSize);
    }
    if (version_ == "3.2" || version_ == "3.3") {
      auto dec = DecryptECB(localKey_, data);
      if (!dec) return dec.error();
      data = std::move(dec.value());
    }
  }
  auto parsed = json::Parse(data);
  if (!parsed) return Error::Wrap("decode tuya reply", parsed.error());
  json::Json obj = std::move(parsed.value());
  if (!obj.is_object()) return Error::New("decode tuya reply: not a json object");
  if (auto it = obj.find("data"); it != obj.end() && it->is_object()) {
    if (auto d = it->find("dps"); d != it->end()) {
      json::Json dps = *d;
      obj["dps"] = std::move(dps);
    }
  }
  return obj;
}

namespace {

// One exchange on the loop: dial, negotiate when the version needs it, one request, its reply.
// The timer bounds the dial, then the rest from the moment of connecting; the first outcome
// (an error, the deadline, the caller's context ending, or the reply) ends it.
class exchange : public std::enable_shared_from_this<exchange> {
 public:
  exchange(const Ctx& parent, localClient c, uint32_t cmd, std::string payload, SessionDone done)
      : parent_(parent), c_(std::move(c)), cmd_(cmd), payload_(std::move(payload)), done_(std::move(done)) {}

  void start() {
    address_ = c_.address();
    if (parent_->Done()) return finish(Error::Wrap("tuya session " + address_, parent_->Err()));
    std::tie(ctx_, cancel_) = WithCancel(parent_);
    timer_ = c_.hooks().time->NewTimer();
    std::weak_ptr<exchange> weak = weak_from_this();
    watch_ = parent_->OnDone([weak] {
      loop::Post([weak] {
        if (auto self = weak.lock()) self->finish(Error::Wrap("tuya session " + self->address_, self->parent_->Err()));
      });
    });
    armDeadline();
    step_ = "dial";
    c_.hooks().dial(ctx_, address_, [self = shared_from_this()](Result<std::shared_ptr<localConn>> conn) {
      self->connected(std::move(conn));
    });
  }

 private:
  void armDeadline() {
    std::weak_ptr<exchange> weak = weak_from_this();
    timer_->ArmAfter(c_.hooks().timeout, [weak] {
      if (auto self = weak.lock()) {
        self->finish(Error::WithCause(self->step_ + " tcp " + self->address_ + ": i/o timeout", ErrDeadlineExceeded()));
      }
    });
  }

  void connected(Result<std::shared_ptr<localConn>> conn) {
    if (finished_) {
      if (conn) (*conn)->Close();
      return;
    }
    if (!conn) return finish(conn.error());
    conn_ = std::move(*conn);
    // One deadline for the whole exchange, negotiation included.
    armDeadline();
    if (!c_.sessionVersion()) return sendRequest();
    auto frame = c_.negotiationStart();
    if (!frame) return finish(frame.error());
    write(std::move(*frame), [this] {
      readReply(kCmdSessKeyNegStart, [this](localMessage reply) {
        auto finishFrame = c_.negotiationFinish(reply);
        if (!finishFrame) return finish(finishFrame.error());
        write(std::move(*finishFrame), [this] { sendRequest(); });
      });
    });
  }

  void sendRequest() {
    auto frame = c_.encodePacket(cmd_, payload_);
    if (!frame) return finish(frame.error());
    write(std::move(*frame), [this] {
      readReply(cmd_, [this](localMessage reply) { finish(c_.decodePayload(reply.payload)); });
    });
  }

  // The continuations run while the operation's callback holds this exchange.
  void write(std::string frame, std::function<void()> next) {
    step_ = "write";
    conn_->Write(std::move(frame), [self = shared_from_this(), next = std::move(next)](Error err) {
      if (self->finished_) return;
      if (err) return self->finish(err);
      next();
    });
  }

  // Reads frames until one carries a payload: devices acknowledge some commands with empty
  // frames before the real reply.
  void readReply(uint32_t sent, std::function<void(localMessage)> next) {
    step_ = "read";
    readLocalMessage(conn_, c_.localKey(), c_.version(),
                     [self = shared_from_this(), sent, next = std::move(next)](Result<localMessage> msg) mutable {
                       if (self->finished_) return;
                       if (!msg) return self->finish(msg.error());
                       logger::Info("tuya recv", {{"sent_cmd", sent},
                                                  {"recv_cmd", msg->cmd},
                                                  {"payload_len", msg->payload.size()},
                                                  {"prefix", prefixText(msg->prefix)}});
                       if (msg->payload.empty()) return self->readReply(sent, std::move(next));
                       next(std::move(*msg));
                     });
  }

  void finish(Result<json::Json> result) {
    if (finished_) return;
    finished_ = true;
    if (timer_) timer_->Cancel();
    if (watch_) parent_->Unregister(watch_);
    if (cancel_) cancel_();
    if (conn_) {
      conn_->Close();
      conn_.reset();
    }
    c_.close();
    auto done = std::move(done_);
    done(std::move(result));
  }

  Ctx parent_;
  localClient c_;
  uint32_t cmd_;
  std::string payload_;
  SessionDone done_;
  std::string address_;
  Ctx ctx_;
  CancelFn cancel_;
  uint64_t watch_ = 0;
  std::unique_ptr<Timer> timer_;
  std::shared_ptr<localConn> conn_;
  std::string step_ = "dial";  // what the deadline finds under way
  bool finished_ = false;
};

// Starts a session for a record built on the calling thread; shape turns the decoded reply
// into the caller's result.
void runSession(const Ctx& ctx, Result<localClient> client, std::pair<uint32_t, std::string> req,
                std::function<json::Json(const localClient&, json::Json)> shape, SessionDone done) {
  if (!client) {
    return loop::Post([done = std::move(done), err = client.error()] { done(err); });
  }
  auto record = std::make_shared<localClient>(*client);
  localClient::request(ctx, std::move(*client), req.first, std::move(req.second),
                       [record, shape = std::move(shape), done = std::move(done)](Result<json::Json> reply) {
                         if (!reply) return done(reply.error());
                         done(shape(*record, std::move(*reply)));
                       });
}

}  // namespace

void localClient::request(const Ctx& ctx, localClient client, uint32_t cmd, std::string payload, SessionDone done) {
  auto x = std::make_shared<exchange>(ctx, std::move(client), cmd, std::move(payload), std::move(done));
  loop::Post([x] { x->start(); });
}

void QueryStatus(const Ctx& ctx, const std::string& mac, const std::string& deviceID, const std::string& localKey,
                 const std::string& version, SessionDone done, const SessionHooks& hooks) {
  SessionHooks h = withDefaults(hooks);
  auto resolve = h.resolveDeviceIP;
  resolve(ctx, mac, [ctx, mac, deviceID, localKey, version, h = std::move(h), done = std::move(done)](std::string ip) {
    auto client = newLocalClient(mac, ip, deviceID, localKey, version, h);
    std::pair<uint32_t, std::string> req;
    if (client) req = client->buildStatusPayload();
    runSession(ctx, std::move(client), std::move(req),
               [deviceID](const localClient& c, json::Json r) {
                 json::Json out = json::Json::object();
                 out["mac"] = c.mac();
                 out["ip"] = c.ip();
                 out["device_id"] = deviceID;
                 if (auto it = r.find("dps"); it != r.end() && it->is_object()) {
                   out["dps"] = *it;
                 } else {
                   out["dps"] = std::move(r);
                 }
                 return out;
               },
               done);
  });
}

void SetDPS(const Ctx& ctx, const std::string& mac, const std::string& deviceID, const std::string& localKey,
            const std::string& version, const json::Json& dps, SessionDone done, const SessionHooks& hooks) {
  SessionHooks h = withDefaults(hooks);
  auto resolve = h.resolveDeviceIP;
  resolve(ctx, mac, [ctx, mac, deviceID, localKey, version, dps, h = std::move(h), done = std::move(done)](std::string ip) {
    auto client = newLocalClient(mac, ip, deviceID, localKey, version, h);
    std::pair<uint32_t, std::string> req;
    if (client) req = client->buildControlPayload(dps);
    runSession(ctx, std::move(client), std::move(req),
               [deviceID, dps](const localClient& c, json::Json) {
                 json::Json out = json::Json::object();
                 out["mac"] = c.mac();
                 out["ip"] = c.ip();
                 out["device_id"] = deviceID;
                 out["results"] = dps;
                 return out;
               },
               done);
  });
}

}  // namespace kavro::tuya
