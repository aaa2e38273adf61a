#include "tests/tools/tuya_sim/device_sim.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <openssl/crypto.h>
#include <cstring>
#include <future>
#include <system_error>

#include "tuya/crypto.h"
#include "tuya/frame.h"
#include "tuya/session.h"

namespace kavro::tuya::sim {
namespace {

// A device waits this long for the client's next frame; the client gives up far sooner.
constexpr auto kDeviceReadTimeout = std::chrono::seconds(30);

// The device's side of a connection: blocking reads and writes bounded by poll() and one
// deadline (the simulator serves each connection on a thread of its own).
class deviceConn {
 public:
  deviceConn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~deviceConn() { Close(); }
  deviceConn(const deviceConn&) = delete;
  deviceConn& operator=(const deviceConn&) = delete;

  Error ReadFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (fd_ < 0) return Error::New("read tcp " + peer_ + ": use of closed connection");
      if (Error err = wait(POLLIN, "read")) return err;
      ssize_t r = ::recv(fd_, buf + got, n - got, 0);
      if (r == 0) {
        return Error::New("read tcp " + peer_ + (got == 0 ? ": end of stream" : ": unexpected end of stream"));
      }
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return ErrnoError("read tcp " + peer_, errno);
      }
      got += static_cast<size_t>(r);
    }
    return Error();
  }

  Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (fd_ < 0) return Error::New("write tcp " + peer_ + ": use of closed connection");
      if (Error err = wait(POLLOUT, "write")) return err;
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return ErrnoError("write tcp " + peer_, errno);
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Error();
  }

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  Error wait(short events, std::string_view op) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return Error::WithCause(std::string(op) + " tcp " + peer_ + ": i/o timeout", ErrDeadlineExceeded());
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000000)) + 1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(std::string(op) + " tcp " + peer_, errno);
      }
      if (r > 0) return Error();
    }
  }

  int fd_;
  std::string peer_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

std::string retcodeZero() { return std::string(4, '\0'); }

std::string versionHeader(const std::string& version) { return version + std::string(12, '\0'); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isJSONObject(std::string_view s) {
  auto parsed = json::Parse(s);
  return parsed && parsed->is_object();
}

// Reads one request frame as a device does (requests carry no return code) and verifies its
// trailer or GCM tag under key.
Result<ReceivedFrame> readRequest(deviceConn& conn, const std::string& key, const std::string& version) {
  std::string f(4, '\0');
  if (Error err = conn.ReadFull(f.data(), 4)) return err;
  ReceivedFrame r;
  r.prefix = getUint32(f, 0);
  if (r.prefix == kPrefix55AA) {
    f.resize(16);
    if (Error err = conn.ReadFull(f.data() + 4, 12)) return err;
    uint32_t len = getUint32(f, 12);
    if (len > kMaxFrameLength) return Error::New("oversized frame");
    f.resize(16 + len);
    if (Error err = conn.ReadFull(f.data() + 16, len)) return err;
    bool hmac = version == "3.4" || version == "3.5";
    size_t trailer = hmac ? 36 : 8;
    if (f.size() < 16 + trailer) return Error::New("short request");
    if (getUint32(f, f.size() - 4) != kSuffix55AA) return Error::New("bad suffix");
    std::string_view body = std::string_view(f).substr(0, f.size() - trailer);
    if (hmac) {
      if (computeSHA256HMAC(key, body) != std::string_view(f).substr(f.size() - trailer, 32)) {
        return Error::New("request hmac mismatch");
      }
    } else if (CRC32(body) != getUint32(f, f.size() - trailer)) {
      return Error::New("request crc mismatch");
    }
    r.seq = getUint32(f, 4);
    r.cmd = getUint32(f, 8);
    r.data = f.substr(16, f.size() - 16 - trailer);
  } else if (r.prefix == kPrefix6699) {
    f.resize(18);
    if (Error err = conn.ReadFull(f.data() + 4, 14)) return err;
    uint32_t len = getUint32(f, 14);
    if (len > kMaxFrameLength || len < 28) return Error::New("bad 6699 length");
    f.resize(22 + len);
    if (Error err = conn.ReadFull(f.data() + 18, len + 4)) return err;
    std::string_view v(f);
    auto plain = decryptGCM(key, v.substr(30, len - 28), v.substr(18, 12), v.substr(4, 14),
                            v.substr(f.size() - 20, 16));
    if (!plain) return Error::Wrap("request gcm", plain.error());
    r.seq = getUint32(f, 6);
    r.cmd = getUint32(f, 10);
    r.data = std::move(plain.value());
  } else {
    return Error::New("unknown request prefix");
  }
  r.frame = std::move(f);
  return r;
}

// Undoes the version's encryption and header on a request's data.
Error openRequestData(ReceivedFrame& r, const std::string& key, const std::string& version) {
  auto stripHeader = [&] {
    if (startsWith(r.data, version) && r.data.size() >= kVersionHeaderSize) {
      r.data.erase(0, kVersionHeaderSize);
      r.versionHeader = true;
    }
  };
  if (version == "3.5") {
    stripHeader();
    return Error();
  }
  if (version == "3.1") {
    // A 3.1 device reads controls in the signed form and everything else in clear.
    if (!startsWith(r.data, "3.1")) {
      if (r.cmd == kCmdControl) return Error::New("3.1 control not signed");
      if (!isJSONObject(r.data)) return Error::New("3.1 query not clear json");
      return Error();
    }
    if (r.data.size() < kV31HeaderSize) return Error::New("3.1 request too short");
    std::string_view body = std::string_view(r.data).substr(kV31HeaderSize);
    if (r.data.substr(3, 16) != signV31(key, body)) return Error::New("3.1 signature mismatch");
    auto raw = Base64Decode(body);
    if (!raw) return Error::New("3.1 body not base64");
    auto dec = DecryptECB(key, *raw);
    if (!dec) return Error::Wrap("request ecb", dec.error());
    r.data = std::move(dec.value());
    r.signedV31 = true;
    return Error();
  }
  if (version == "3.3") stripHeader();
  auto dec = DecryptECB(key, r.data);
  if (!dec) return Error::Wrap("request ecb", dec.error());
  r.data = std::move(dec.value());
  if (version == "3.4") stripHeader();
  return Error();
}

}  // namespace

Error DeviceSimulator::Start(DeviceOptions opts) {
  opts_ = std::move(opts);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return ErrnoError("socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return ErrnoError("bind", errno);
  if (::listen(listenFd_, 16) != 0) return ErrnoError("listen", errno);
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  // Named so that a test counting the client's threads can tell the stand-in's apart; Start
  // returns once the name is set (connection threads inherit it).
  std::promise<void> named;
  acceptTask_ = std::thread([this, &named] {
    pthread_setname_np(pthread_self(), kThreadName);
    named.set_value();
    acceptLoop();
  });
  named.get_future().wait();
  return Error();
}

void DeviceSimulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (stopPipe_[1] >= 0) (void)!::write(stopPipe_[1], "x", 1);
  if (acceptTask_.joinable()) acceptTask_.join();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return running_ == 0; });
  }
  ::close(listenFd_);
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void DeviceSimulator::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    liveFds_.insert(fd);
    accepted_++;
    running_++;
    try {
      std::thread([this, fd] { serve(fd); }).detach();
    } catch (const std::system_error&) {
      liveFds_.erase(fd);
      ::close(fd);
      running_--;
    }
  }
}

void DeviceSimulator::problem(std::string p) {
  std::lock_guard<std::mutex> lock(mu_);
  problems_.push_back(std::move(p));
}

void DeviceSimulator::serve(int fd) {
  DeviceBehaviour b;
  json::Json dps;
  {
    std::lock_guard<std::mutex> lock(mu_);
    b = opts_.behaviour;
  }
  const std::string& version = opts_.version;
  const std::string& realKey = opts_.localKey;
  std::string key = realKey;
  uint32_t seq = 100;
  auto conn = std::make_unique<deviceConn>(fd, "client");
  conn->SetDeadline(Clock::now() + kDeviceReadTimeout);

  auto frameFor = [&](uint32_t cmd, const std::string& data) -> std::string {
    localMessage m;
    m.seq = seq++;
    m.cmd = cmd;
    if (version == "3.5") {
      m.prefix = kPrefix6699;
      m.payload = retcodeZero() + data;
      auto f = pack6699Message(key, m);
      return f ? f.value() : std::string();
    }
    m.payload = retcodeZero() + data;
    return pack55AAmessage(version == "3.4" ? key : "", m);
  };
  // The reply text as the version puts it on the wire (before framing).
  auto wireData = [&](const std::string& text, bool hdr, uint32_t cmd) -> std::string {
    if (version == "3.5") return (hdr ? versionHeader(version) : "") + text;
    if (version == "3.4") return encryptECB(key, (hdr ? versionHeader(version) : "") + text).value();
    auto enc = encryptECB(key, text).value();
    if (version == "3.1") {
      if (b.rawV31Reply) return "3.1" + std::string(16, 's') + enc;
      if (b.signedV31Reply || cmd == kCmdControl) return sealV31(key, text).value();
      return text;
    }
    return (hdr ? versionHeader(version) : "") + enc;
  };
  auto write = [&](const std::string& bytes) { return !conn->WriteAll(bytes); };

  for (;;) {
    auto req = readRequest(*conn, key, version);
    if (!req) {
      std::string t = req.error().text();
      if (t.find("end of stream") == std::string::npos && t.find("reset") == std::string::npos) problem(t);
      break;
    }
    ReceivedFrame r = std::move(req.value());
    if (Error err = openRequestData(r, key, version)) {
      problem(err.text());
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(r);
    }
    if (b.hangUp) break;

    if (r.cmd == kCmdSessKeyNegStart) {
      std::string localNonce = r.data;
      std::string proof = computeSHA256HMAC(realKey, localNonce);
      std::string body = opts_.deviceNonce + proof;
      uint32_t cmd = kCmdSessKeyNegResp;
      using N = DeviceBehaviour::Negotiation;
      switch (b.negotiation) {
        case N::Honest: break;
        case N::WrongCommand: cmd = 6; break;
        case N::ShortReply: body = opts_.deviceNonce + proof.substr(0, 16); break;
        case N::WrongProof: body = opts_.deviceNonce + computeSHA256HMAC(realKey, "not the nonce"); break;
        case N::Silent: continue;
      }
      if (!write(frameFor(cmd, wireData(body, false, r.cmd)))) break;
      continue;
    }
    if (r.cmd == kCmdSessKeyNegFinish) {
      if (r.data != computeSHA256HMAC(realKey, opts_.deviceNonce)) {
        problem("bad negotiation proof");
        break;
      }
      // The local nonce is the first frame's data; the device derives the key as the client does.
      std::string localNonce;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
          if (it->cmd == kCmdSessKeyNegStart) {
            localNonce = it->data;
            break;
          }
        }
      }
      auto sk = deriveSessionKey(realKey, localNonce, opts_.deviceNonce, version);
      if (!sk) {
        problem(sk.error().text());
        break;
      }
      key = sk.value();
      std::lock_guard<std::mutex> lock(mu_);
      sessionKey_ = key;
      continue;
    }

    json::Json reply = json::Json::object();
    reply["devId"] = opts_.deviceID;
    if (r.cmd == kCmdControl || r.cmd == kCmdControlNew) {
      auto parsed = json::Parse(r.data);
      const json::Json* set = nullptr;
      if (parsed && parsed->is_object()) {
        if (r.cmd == kCmdControlNew) {
          auto d = parsed->find("data");
          if (d != parsed->end() && d->is_object() && d->contains("dps")) set = &(*d)["dps"];
        } else if (parsed->contains("dps")) {
          set = &(*parsed)["dps"];
        }
      }
      if (!set || !set->is_object()) {
        problem("control without dps");
        break;
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [k, v] : set->items()) opts_.dps[k] = v;
      dps = *set;
    } else if (r.cmd == kCmdDPQuery || r.cmd == kCmdDPQueryNew) {
      std::lock_guard<std::mutex> lock(mu_);
      dps = opts_.dps;
    } else {
      problem("unexpected command " + std::to_string(r.cmd));
      break;
    }
    if (b.wrapDps) {
      reply["data"] = json::Json{{"dps", dps}};
      reply["protocol"] = 4;
    } else {
      reply["dps"] = dps;
    }
    if (b.silent) continue;
    std::string text = b.replyOverride.empty() ? json::Encode(reply) : b.replyOverride;
    bool ok = true;
    for (int i = 0; i < b.emptyAcks && ok; i++) ok = write(frameFor(r.cmd, ""));
    if (!ok) break;
    std::string frame = frameFor(r.cmd, wireData(text, b.versionHeaderInReply, r.cmd));
    if (b.corruptTrailer) {
      // The byte just before the suffix: the last byte of the CRC, the HMAC or the GCM tag.
      frame[frame.size() - 5] = static_cast<char>(frame[frame.size() - 5] ^ 0x01);
    }
    if (b.unknownPrefix) frame.replace(0, 4, "\x12\x34\x56\x78");
    if (b.truncateReply) {
      write(frame.substr(0, frame.size() / 2));
      break;
    }
    if (!write(frame)) break;
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    liveFds_.erase(fd);
  }
  conn->Close();
  // This thread's OpenSSL state goes before the count says it ended: whoever waits for the
  // count may end the process next, and OpenSSL's exit would race the thread's own clean-up.
  OPENSSL_thread_stop();
  std::lock_guard<std::mutex> lock(mu_);
  ended_++;
  running_--;
  cv_.notify_all();
}

json::Json DeviceSimulator::DPS() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opts_.dps;
}

void DeviceSimulator::SetBehaviour(DeviceBehaviour b) {
  std::lock_guard<std::mutex> lock(mu_);
  opts_.behaviour = std::move(b);
}

std::vector<ReceivedFrame> DeviceSimulator::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::string DeviceSimulator::LastSessionKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessionKey_;
}

std::vector<std::string> DeviceSimulator::Problems() const {
  std::lock_guard<std::mutex> lock(mu_);
  return problems_;
}

int DeviceSimulator::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

bool DeviceSimulator::WaitConnectionsEnded(int n, Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

void DeviceSimulator::ClearRecords() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
  problems_.clear();
}

}  // namespace kavro::tuya::sim
