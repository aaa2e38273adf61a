#include "tuya/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "core/clock.h"
#include "core/loop.h"
#include "core/text.h"
#include "net/ip.h"
#include "tuya/crypto.h"
#include "tuya/frame.h"

namespace kavro::tuya {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- the record ---------------------------------------------------------------------------------

json::OrderedJson ToJSON(const DiscoveryPacket& p) {
  json::OrderedJson j = json::OrderedJson::object();
  j["ip"] = p.IP;
  j["gwId"] = p.GwID;
  if (!p.ID.empty()) j["id"] = p.ID;
  j["active"] = p.Active;
  j["ability"] = p.Ability;
  j["encrypt"] = p.Encrypt;
  j["productKey"] = p.Product;
  j["version"] = p.Version;
  if (!p.Name.empty()) j["name"] = p.Name;
  if (!p.Token.is_null()) j["token"] = json::ToOrdered(p.Token);
  if (!p.MAC.empty()) j["mac"] = p.MAC;
  if (!p.From.empty()) j["from"] = p.From;
  return j;
}

namespace {

Error typeError(std::string_view member, std::string_view want) {
  return Error::New("decode discovery packet: member " + std::string(member) + " is not " + std::string(want));
}

Error setText(const json::Json& v, std::string_view member, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return typeError(member, "a string");
  out = v.get<std::string>();
  return Error();
}

Error setInt(const json::Json& v, std::string_view member, int64_t& out) {
  if (v.is_null()) return Error();
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = v.get<int64_t>();
    return Error();
  }
  return typeError(member, "an integer");
}

}  // namespace

Result<DiscoveryPacket> DiscoveryPacketFromJSON(std::string_view text) {
  auto parsed = json::Parse(text, kDiscoveryBufferSize);
  if (!parsed) return Error::Wrap("decode discovery packet", parsed.error());
  if (!parsed->is_object()) return Error::New("decode discovery packet: not a json object");
  DiscoveryPacket p;
  Error first;
  auto keep = [&](Error e) {
    if (e && !first) first = e;
  };
  for (const auto& [key, v] : parsed->items()) {
    if (text::EqualFold(key, "ip")) keep(setText(v, key, p.IP));
    else if (text::EqualFold(key, "gwId")) keep(setText(v, key, p.GwID));
    else if (text::EqualFold(key, "id")) keep(setText(v, key, p.ID));
    else if (text::EqualFold(key, "active")) keep(setInt(v, key, p.Active));
    else if (text::EqualFold(key, "ability")) keep(setInt(v, key, p.Ability));
    else if (text::EqualFold(key, "encrypt")) {
      if (v.is_boolean()) p.Encrypt = v.get<bool>();
      else if (!v.is_null()) keep(typeError(key, "a boolean"));
    } else if (text::EqualFold(key, "productKey")) keep(setText(v, key, p.Product));
    else if (text::EqualFold(key, "version")) keep(setText(v, key, p.Version));
    else if (text::EqualFold(key, "name")) keep(setText(v, key, p.Name));
    else if (text::EqualFold(key, "token")) p.Token = v;
    else if (text::EqualFold(key, "mac")) keep(setText(v, key, p.MAC));
    else if (text::EqualFold(key, "from")) keep(setText(v, key, p.From));
  }
  if (first) return first;
  return p;
}

// ---- system sockets ---------------------------------------------------------------------------

std::string UDPAddr::String() const { return ip + ":" + std::to_string(port); }

namespace {

bool toSockaddr(const UDPAddr& a, sockaddr_in* sa) {
  std::memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  if (a.port < 0 || a.port > 65535) return false;
  sa->sin_port = htons(static_cast<uint16_t>(a.port));
  // Dotted IPv4 only: these sockets are IPv4 ones.
  auto ip = net::ParseAddress(a.ip.empty() ? "0.0.0.0" : a.ip);
  if (!ip || !ip->is_v4()) return false;
  auto bytes = net::ToV4(*ip)->to_bytes();
  std::memcpy(&sa->sin_addr, bytes.data(), bytes.size());
  return true;
}

UDPAddr fromSockaddr(const sockaddr_in& sa) {
  net::AddressV4::bytes_type bytes;
  std::memcpy(bytes.data(), &sa.sin_addr, bytes.size());
  return UDPAddr{net::ToText(net::AddressV4(bytes)), ntohs(sa.sin_port)};
}

class netListener final : public discoveryListener {
 public:
  netListener(asio::ip::udp::socket socket, UDPAddr local) : socket_(std::move(socket)), local_(std::move(local)) {}
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  void AsyncReadFrom(std::string& buf, ReadDone done) override {
    std::string step = "read udp " + local_.String();
    if (!socket_.is_open()) {
      asio::post(socket_.get_executor(), [done = std::move(done), step] {
        done(Error::New(step + ": use of closed network connection"), 0, {});
      });
      return;
    }
    auto from = std::make_shared<asio::ip::udp::endpoint>();
    socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), *from,
                               [done = std::move(done), from, step](const boost::system::error_code& ec, size_t n) {
                                 if (ec) return done(Error::New(step + ": " + ec.message()), 0, {});
                                 UDPAddr src{net::ToText(from->address()), from->port()};
                                 done(Error(), n, std::move(src));
                               });
  }

 private:
  asio::ip::udp::socket socket_;
  UDPAddr local_;
};

class netPacketConn final : public packetConn {
 public:
  Result<std::unique_ptr<discoveryListener>> ListenUDP(const std::string& network, const UDPAddr& local) override {
    std::string step = "listen " + network + " " + local.String();
    sockaddr_in sa{};
    if (!toSockaddr(local, &sa)) return Error::New(step + ": invalid address");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ErrnoError(step + ": socket", errno);
    // No SO_REUSEADDR: the ports belong to one run at a time.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      int e = errno;
      ::close(fd);
      return ErrnoError(step + ": bind", e);
    }
    asio::ip::udp::socket socket(loop::IO());
    boost::system::error_code ec;
    socket.assign(asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error::New(step + ": " + ec.message());
    }
    return std::unique_ptr<discoveryListener>(new netListener(std::move(socket), local));
  }
};

class netUDPConn final : public udpConn {
 public:
  netUDPConn(int fd, std::string name, UDPAddr local) : fd_(fd), name_(std::move(name)), local_(std::move(local)) {}
  ~netUDPConn() override { Close(); }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Error();
  }
  UDPAddr LocalAddr() const override { return local_; }
  Error Write(std::string_view data, size_t* n) override {
    std::string step = "write " + name_;
    *n = 0;
    if (fd_ < 0) return Error::New(step + ": use of closed network connection");
    for (;;) {
      // A fresh datagram socket has its whole send buffer free; one that is full drops this
      // request rather than hold the loop (the next period sends again).
      ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return ErrnoError(step, errno);
      *n = static_cast<size_t>(sent);
      return Error();
    }
  }

 private:
  int fd_;
  std::string name_;
  UDPAddr local_;
};

}  // namespace

std::shared_ptr<packetConn> defaultListenPacket() { return std::make_shared<netPacketConn>(); }

Result<std::unique_ptr<udpConn>> defaultDialUDP(const std::string& network, const UDPAddr& local,
                                                const UDPAddr& remote) {
  std::string name = network + " " + local.String() + "->" + remote.String();
  std::string step = "dial " + name;
  sockaddr_in la{}, ra{};
  if (!toSockaddr(local, &la) || !toSockaddr(remote, &ra)) return Error::New(step + ": invalid address");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(step + ": socket", errno);
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    return ErrnoError(step + ": " + what, e);
  };
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) return fail("setsockopt");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof la) < 0) return fail("bind");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ra), sizeof ra) < 0) return fail("connect");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  UDPAddr localAddr = local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) localAddr = fromSockaddr(bound);
  return std::unique_ptr<udpConn>(new netUDPConn(fd, name, localAddr));
}

ListenPacketFn& listenPacketHook() {
  static ListenPacketFn fn = defaultListenPacket;
  return fn;
}

DialUDPFn& dialUDPHook() {
  static DialUDPFn fn = defaultDialUDP;
  return fn;
}

// ---- requests ---------------------------------------------------------------------------------

namespace {
std::string requestJSON(std::string_view address) {
  json::OrderedJson j = json::OrderedJson::object();
  j["from"] = "app";
  j["ip"] = std::string(address);
  return json::Encode(j);
}
}  // namespace

Result<std::string> build55AADiscoveryRequestPayload(std::string_view address, bool encrypted) {
  std::string data = requestJSON(address);
  if (encrypted) {
    auto ct = EncryptECB(udpDiscoveryKey(), data);
    if (!ct) return ct.error();
    data = std::move(*ct);
  }
  std::string out;
  putUint32(out, kPrefix55AA);
  putUint32(out, 0);
  putUint32(out, kCmdUDPNew);
  putUint32(out, static_cast<uint32_t>(data.size() + 8));
  out += data;
  putUint32(out, 0);  // devices do not check a request's CRC
  putUint32(out, kSuffix55AA);
  return out;
}

Result<std::string> build6699DiscoveryRequestPayload(std::string_view address) {
  localMessage m;
  m.prefix = kPrefix6699;
  m.seq = 0;
  m.cmd = kCmdUDPNew;
  m.payload = requestJSON(address);
  return pack6699MessageWithNonce(udpDiscoveryText, m, std::string(kGCMNonceSize, '\0'));
}

Result<std::string> buildDiscoveryRequestPayloadForPort(std::string_view address, int port) {
  switch (port) {
    case 6666: return build55AADiscoveryRequestPayload(address, false);
    case 6667: return build55AADiscoveryRequestPayload(address, true);
    case 7000: return build6699DiscoveryRequestPayload(address);
    default: return Error::New("no discovery request form for port " + std::to_string(port));
  }
}

std::vector<Error> sendDiscoveryRequests(const std::vector<netinfo::NetworkInterface>& interfaces) {
  std::vector<Error> errs;
  const DialUDPFn dial = dialUDPHook();
  for (const auto& iface : interfaces) {
    if (iface.IP.empty() || iface.Broadcast.empty()) continue;
    for (int port : discoveryPorts) {
      auto datagram = buildDiscoveryRequestPayloadForPort(iface.IP, port);
      if (!datagram) {
        errs.push_back(datagram.error());
        continue;
      }
      auto conn = dial("udp4", UDPAddr{iface.IP, 0}, UDPAddr{iface.Broadcast, port});
      if (!conn) {
        errs.push_back(conn.error());
        continue;
      }
      size_t n = 0;
      if (Error e = (*conn)->Write(*datagram, &n)) errs.push_back(e);
      (*conn)->Close();
    }
  }
  return errs;
}

// ---- decoding ---------------------------------------------------------------------------------

bool isJSONPayload(std::string_view bytes) {
  std::string_view t = text::TrimSpace(bytes);
  return !t.empty() && t.front() == '{' && t.back() == '}';
}

namespace {
bool allZero(std::string_view b) {
  for (char c : b)
    if (c != 0) return false;
  return true;
}
}  // namespace

Result<std::string> decode55AADiscoveryPacket(std::string_view d) {
  if (d.size() < 24) return Error::New("short 55aa discovery packet");
  if (getUint32(d, d.size() - 4) != kSuffix55AA) return Error::New("invalid 55aa suffix");
  uint32_t l = getUint32(d, 12);
  if (l < 8 || d.size() - 16 < l) return Error::New("invalid 55aa payload length");
  std::string_view body = d.substr(16, l - 8);
  if (body.size() >= 4 && allZero(body.substr(0, 4))) body.remove_prefix(4);
  std::vector<std::string_view> candidates{body};
  if (body.size() > 4) candidates.push_back(body.substr(4));
  for (auto c : candidates)
    if (isJSONPayload(c)) return std::string(c);
  const std::string key = udpDiscoveryKey();
  for (auto c : candidates) {
    auto plain = DecryptECB(key, c);
    if (plain && isJSONPayload(*plain)) return std::move(*plain);
  }
  return Error::New("unable to decode 55aa payload");
}

Result<std::string> decode6699DiscoveryPacket(std::string_view d) {
  if (d.size() < 34) return Error::New("short 6699 discovery packet");
  if (getUint32(d, d.size() - 4) != kSuffix6699) return Error::New("invalid 6699 suffix");
  uint32_t l = getUint32(d, 14);
  if (d.size() != uint64_t{l} + 22) return Error::New("invalid 6699 payload length");
  if (l < 28) return Error::New("invalid 6699 body");
  std::string_view nonce = d.substr(18, kGCMNonceSize);
  std::string_view ct = d.substr(30, l - 28);
  std::string_view tag = d.substr(30 + ct.size(), kGCMTagSize);
  auto plain = decryptGCM(udpDiscoveryText, ct, nonce, d.substr(4, 14), tag);
  if (!plain) return plain.error();
  std::string p = std::move(*plain);
  if (p.size() >= 4 && allZero(std::string_view(p).substr(0, 4))) p.erase(0, 4);
  if (!isJSONPayload(p)) return Error::New("decoded 6699 payload is not json");
  return p;
}

Result<std::string> decodeDiscoveryPacket(std::string_view d) {
  if (d.size() < 20) return Error::New("short discovery packet");
  uint32_t prefix = getUint32(d, 0);
  if (prefix == kPrefix55AA) return decode55AADiscoveryPacket(d);
  if (prefix == kPrefix6699) return decode6699DiscoveryPacket(d);
  if (d.front() == '{' && d.back() == '}') return std::string(d);
  return Error::New("unknown discovery prefix");
}

namespace {
void fillIDs(DiscoveryPacket& p) {
  if (p.GwID.empty()) p.GwID = p.ID;
  if (p.ID.empty()) p.ID = p.GwID;
}
}  // namespace

ParsedDiscovery parseDiscoveryMessage(std::string_view datagram, int port, const UDPAddr& source) {
  ParsedDiscovery out;
  auto payload = decodeDiscoveryPacket(datagram);
  if (!payload) return out;
  auto packet = DiscoveryPacketFromJSON(*payload);
  if (!packet) return out;
  out.packet = std::move(*packet);
  if (out.packet.IP.empty() && !source.ip.empty()) out.packet.IP = source.ip;
  fillIDs(out.packet);
  out.packet.Port = port;
  out.accepted = !out.packet.IP.empty() && !out.packet.GwID.empty() && out.packet.From != "app";
  return out;
}

// ---- collecting -------------------------------------------------------------------------------

bool isRecentDuplicatePacket(SeenTimes& seen, Clock::time_point now, const DiscoveryPacket& p) {
  std::string key = text::Join({p.IP, p.GwID, p.ID, p.Version, p.Product, std::to_string(p.Port)}, "|");
  auto it = seen.find(key);
  if (it != seen.end() && now - it->second < 2s) {
    it->second = now;
    return true;
  }
  seen[key] = now;
  for (auto i = seen.begin(); i != seen.end();) {
    if (now - i->second > 10s) i = seen.erase(i);
    else ++i;
  }
  return false;
}

DiscoveryPacket mergeDiscoveryPackets(DiscoveryPacket stored, const DiscoveryPacket& in) {
  auto fill = [](std::string& dst, const std::string& src) {
    if (dst.empty()) dst = src;
  };
  fill(stored.IP, in.IP);
  fill(stored.GwID, in.GwID);
  fill(stored.ID, in.ID);
  fill(stored.Version, in.Version);
  fill(stored.Product, in.Product);
  fill(stored.Name, in.Name);
  fill(stored.MAC, in.MAC);
  fill(stored.From, in.From);
  if (stored.Token.is_string() && stored.Token.get_ref<const std::string&>().empty()) stored.Token = in.Token;
  if (stored.Port == 0) stored.Port = in.Port;
  if (stored.Active == 0) stored.Active = in.Active;
  if (stored.Ability == 0) stored.Ability = in.Ability;
  if (in.Encrypt) stored.Encrypt = true;
  return stored;
}

void storeDiscoveryPacket(std::map<std::string, DiscoveryPacket>& devices, DiscoveryPacket p) {
  fillIDs(p);
  if (p.IP.empty()) return;
  auto it = devices.find(p.GwID);
  if (it == devices.end()) {
    std::string key = p.GwID;
    devices.emplace(std::move(key), std::move(p));
    return;
  }
  it->second = mergeDiscoveryPackets(std::move(it->second), p);
}

std::string plainTextForm(const json::Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return text::FormatFloatG(v.get<double>());
  return json::Encode(v);
}

std::string stringifyField(const json::Json* v) {
  if (!v) return "";
  return std::string(text::TrimSpace(plainTextForm(*v)));
}

DiscoveryPacket enrichDiscoveryPacket(const CloudDevices& cloud, const ARPTable& arp, DiscoveryPacket p) {
  fillIDs(p);
  if (auto it = cloud.find(p.GwID); it != cloud.end()) {
    const json::Json& rec = it->second;
    if (p.Name.empty()) p.Name = stringifyField(json::Get(rec, "name"));
    if (p.Product.empty()) {
      p.Product = stringifyField(json::Get(rec, "product_key"));
      if (p.Product.empty()) p.Product = stringifyField(json::Get(rec, "productKey"));
    }
    if (p.Version.empty()) p.Version = stringifyField(json::Get(rec, "version"));
    if (p.MAC.empty()) p.MAC = NormalizeMAC(stringifyField(json::Get(rec, "mac")));
  }
  if (p.MAC.empty()) p.MAC = MACForIP(arp, p.IP);
  return p;
}

// ---- a run --------------------------------------------------------------------------------------

namespace {

// One run on the loop. Every member is touched on the loop only.
class discoveryRun : public std::enable_shared_from_this<discoveryRun> {
 public:
  discoveryRun(const DiscoveryRunOptions& opts, std::vector<netinfo::NetworkInterface> interfaces, CloudDevices cloud,
               ARPTable arp, Ctx ctx, DiscoveryDone done)
      : time_(opts.time ? *opts.time : SystemTime()),
        window_(opts.window),
        interval_(opts.request_interval > Duration::zero() ? opts.request_interval : Duration(6s)),
        interfaces_(std::move(interfaces)),
        cloud_(std::move(cloud)),
        arp_(std::move(arp)),
        ctx_(std::move(ctx)),
        done_(std::move(done)) {}

  void Start() {
    std::shared_ptr<packetConn> conn = listenPacketHook()();
    for (size_t i = 0; i < std::size(discoveryPorts); ++i) {
      const int port = discoveryPorts[i];
      if (!conn) {
        keepListenerError(Error::New("no packet connection for discovery"));
        continue;
      }
      auto listener = conn->ListenUDP("udp", UDPAddr{"0.0.0.0", port});
      if (!listener) {
        keepListenerError(listener.error());
        continue;
      }
      ports_[i].listener = std::move(*listener);
      ports_[i].buf.assign(kDiscoveryBufferSize, '\0');
    }
    for (size_t i = 0; i < ports_.size(); ++i)
      if (ports_[i].listener) read(i);

    windowTimer_ = time_.NewTimer();
    windowTimer_->ArmAfter(window_, [self = shared_from_this()] { self->finish(Error()); });
    requestTimer_ = time_.NewTimer();
    sendRequests();
    // The context may end on any thread; the run ends on the loop.
    onDone_ = ctx_->OnDone([weak = weak_from_this()] {
      loop::Post([weak] {
        if (auto self = weak.lock()) self->finish(self->ctx_->Err());
      });
    });
  }

 private:
  struct port {
    std::unique_ptr<discoveryListener> listener;
    std::string buf;
  };

  void keepListenerError(Error e) {
    if (!listenerErr_) listenerErr_ = std::move(e);
  }

  void read(size_t i) {
    ports_[i].listener->AsyncReadFrom(ports_[i].buf, [self = shared_from_this(), i](Error err, size_t n, UDPAddr src) {
      self->received(i, std::move(err), n, src);
    });
  }

  void received(size_t i, Error err, size_t n, const UDPAddr& src) {
    if (finished_) return;
    if (err) {
      // A port that fails stops listening; the others go on.
      keepListenerError(std::move(err));
      return;
    }
    const std::string& buf = ports_[i].buf;
    auto parsed = parseDiscoveryMessage(std::string_view(buf).substr(0, std::min(n, buf.size())), discoveryPorts[i], src);
    if (parsed.accepted && !isRecentDuplicatePacket(seen_, time_.Now(), parsed.packet)) {
      storeDiscoveryPacket(devices_, std::move(parsed.packet));
    }
    read(i);
  }

  void sendRequests() {
    if (finished_) return;
    for (auto& e : sendDiscoveryRequests(interfaces_)) requestErrs_.push_back(std::move(e));
    requestTimer_->ArmAfter(interval_, [self = shared_from_this()] { self->sendRequests(); });
  }

  void finish(Error cause) {
    if (finished_) return;
    finished_ = true;
    windowTimer_->Cancel();
    requestTimer_->Cancel();
    // The callback, when it is running now, only posts to the loop: waiting for it is short.
    if (onDone_) ctx_->Unregister(onDone_);
    for (auto& p : ports_)
      if (p.listener) p.listener->Close();
    DiscoveryDone done = std::move(done_);
    done(result(std::move(cause)));
  }

  Result<std::vector<DiscoveryPacket>> result(Error cause) {
    if (cause) return cause;
    if (devices_.empty()) {
      if (listenerErr_) return listenerErr_;
      if (!requestErrs_.empty()) return requestErrs_.front();
      return std::vector<DiscoveryPacket>{};
    }
    std::vector<DiscoveryPacket> out;
    std::set<std::string> keys;
    for (auto& [gw, p] : devices_) {
      DiscoveryPacket e = enrichDiscoveryPacket(cloud_, arp_, p);
      if (keys.insert(e.GwID + "|" + e.IP).second) out.push_back(std::move(e));
    }
    return out;
  }

  TimeSource& time_;
  const Duration window_;
  const Duration interval_;
  const std::vector<netinfo::NetworkInterface> interfaces_;
  const CloudDevices cloud_;
  const ARPTable arp_;
  const Ctx ctx_;
  DiscoveryDone done_;

  std::array<port, std::size(discoveryPorts)> ports_;
  std::unique_ptr<Timer> windowTimer_, requestTimer_;
  uint64_t onDone_ = 0;
  bool finished_ = false;
  Error listenerErr_;
  std::vector<Error> requestErrs_;
  std::map<std::string, DiscoveryPacket> devices_;
  SeenTimes seen_;
};

}  // namespace

void StartDiscovery(const DiscoveryRunOptions& opts, std::vector<netinfo::NetworkInterface> interfaces,
                    CloudDevices cloud, ARPTable arp, const Ctx& ctx, DiscoveryDone done) {
  auto run = std::make_shared<discoveryRun>(opts, std::move(interfaces), std::move(cloud), std::move(arp),
                                            ctx ? ctx : Background(), std::move(done));
  loop::Post([run] { run->Start(); });
}

}  // namespace kavro::tuya
