#include "tuya/frame.h"

#include <cstdio>

#include "tuya/crypto.h"

namespace kavro::tuya {
namespace {

constexpr size_t k55AAHeaderSize = 16;
constexpr size_t k55AAMinSize = 24;
constexpr size_t kCRCTrailerSize = 8;    // CRC-32 and suffix
constexpr size_t kHMACTrailerSize = 36;  // HMAC-SHA256 and suffix
constexpr size_t k6699HeaderSize = 18;
constexpr size_t k6699MinSize = 50;  // header, nonce, tag and suffix around an empty plaintext

Error lengthLimitError(uint32_t announced) {
  return Error::New("tuya frame length " + std::to_string(announced) + " exceeds limit " +
                    std::to_string(kMaxFrameLength));
}

bool hmacVersion(std::string_view version) { return version == "3.4" || version == "3.5"; }

}  // namespace

bool noVersionHeaderCommand(uint32_t cmd) {
  switch (cmd) {
    case 3: case 4: case 5: case 9: case 10: case 16: case 18: case 64:
      return true;
    default:
      return false;
  }
}

void putUint32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t getUint32(std::string_view b, size_t off) {
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])); };
  return at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
}

std::string pack55AAmessage(std::string_view key, const localMessage& message) {
  std::string out;
  out.reserve(k55AAHeaderSize + message.payload.size() + kHMACTrailerSize);
  putUint32(out, kPrefix55AA);
  putUint32(out, message.seq);
  putUint32(out, message.cmd);
  size_t trailer = key.empty() ? kCRCTrailerSize : kHMACTrailerSize;
  putUint32(out, static_cast<uint32_t>(message.payload.size() + trailer));
  out += message.payload;
  if (!key.empty()) {
    out += computeSHA256HMAC(key, out);
  } else {
    putUint32(out, CRC32(out));
  }
  putUint32(out, kSuffix55AA);
  return out;
}

Result<std::string> pack6699MessageWithNonce(std::string_view key, const localMessage& message,
                                             std::string_view nonce) {
  if (key.empty()) return Error::New("6699 messages require key");
  std::string out;
  out.reserve(k6699HeaderSize + kGCMNonceSize + message.payload.size() + kGCMTagSize + 4);
  putUint32(out, kPrefix6699);
  out.append(2, '\0');
  putUint32(out, message.seq);
  putUint32(out, message.cmd);
  putUint32(out, static_cast<uint32_t>(message.payload.size() + kGCMNonceSize + kGCMTagSize));
  auto sealed = encryptGCM(key, message.payload, nonce, std::string_view(out).substr(4, 14));
  if (!sealed) return sealed.error();
  out += nonce;
  out += sealed->ciphertext;
  out += sealed->tag;
  putUint32(out, kSuffix6699);
  return out;
}

Result<std::string> pack6699Message(std::string_view key, const localMessage& message) {
  if (key.empty()) return Error::New("6699 messages require key");
  auto nonce = RandomBytes(kGCMNonceSize);
  if (!nonce) return nonce.error();
  return pack6699MessageWithNonce(key, message, *nonce);
}

Result<std::string> packLocalMessage(std::string_view key, const localMessage& message) {
  if (message.prefix == kPrefix6699) return pack6699Message(key, message);
  return pack55AAmessage(key, message);
}

Result<localMessage> unpack55AAMessage(std::string_view frame, std::string_view key, std::string_view version) {
  if (frame.size() < k55AAMinSize) return Error::New("short response");
  if (getUint32(frame, frame.size() - 4) != kSuffix55AA) return Error::New("invalid response suffix");
  if (frame.size() != k55AAHeaderSize + static_cast<size_t>(getUint32(frame, 12))) {
    return Error::New("invalid response payload");
  }
  size_t trailer;
  if (hmacVersion(version)) {
    // Without room for the 32-byte HMAC the trailer would overlap the header.
    if (frame.size() < kHMACTrailerSize) return Error::New("short hmac response");
    trailer = kHMACTrailerSize;
    std::string want = computeSHA256HMAC(key, frame.substr(0, frame.size() - trailer));
    if (!ConstantTimeEqual(want, frame.substr(frame.size() - trailer, 32))) {
      return Error::New("tuya response hmac mismatch");
    }
  } else {
    trailer = kCRCTrailerSize;
    if (CRC32(frame.substr(0, frame.size() - trailer)) != getUint32(frame, frame.size() - trailer)) {
      return Error::New("tuya response crc mismatch");
    }
  }
  if (frame.size() < k55AAHeaderSize + trailer + 4) return Error::New("response content too short");
  std::string_view content = frame.substr(k55AAHeaderSize, frame.size() - k55AAHeaderSize - trailer);
  localMessage m;
  m.prefix = kPrefix55AA;
  m.seq = getUint32(frame, 4);
  m.cmd = getUint32(frame, 8);
  m.retcode = getUint32(content, 0);
  m.payload = std::string(content.substr(4));
  m.raw = std::string(frame);
  return m;
}

Result<localMessage> unpack6699Message(std::string_view frame, std::string_view key) {
  if (frame.size() < k6699MinSize) return Error::New("short 6699 response");
  if (getUint32(frame, frame.size() - 4) != kSuffix6699) return Error::New("invalid 6699 suffix");
  if (frame.size() != static_cast<size_t>(getUint32(frame, 14)) + 22) {
    return Error::New("invalid 6699 payload length");
  }
  std::string_view nonce = frame.substr(k6699HeaderSize, kGCMNonceSize);
  size_t body = k6699HeaderSize + kGCMNonceSize;
  std::string_view ciphertext = frame.substr(body, frame.size() - body - kGCMTagSize - 4);
  std::string_view tag = frame.substr(frame.size() - kGCMTagSize - 4, kGCMTagSize);
  auto plain = decryptGCM(key, ciphertext, nonce, frame.substr(4, 14), tag);
  if (!plain) return plain.error();
  localMessage m;
  m.prefix = kPrefix6699;
  std::string& p = plain.value();
  // JSON and version-headed payloads start with "{" or "3."; anything else leads with a code.
  if (p.size() >= 4 && p[0] != '{' && !(p[0] == '3' && p[1] == '.')) {
    m.retcode = getUint32(p, 0);
    m.payload = p.substr(4);
  } else {
    m.payload = std::move(p);
  }
  m.raw = std::string(frame);
  m.iv = std::string(nonce);
  m.tag = std::string(tag);
  return m;
}

namespace {

// One frame coming off a stream: its prefix, then the rest of its header, then its body.
struct frameRead : std::enable_shared_from_this<frameRead> {
  std::shared_ptr<localConn> conn;
  std::string key, version;
  MessageDone done;
  std::string frame;

  void start() {
    conn->Read(4, [self = shared_from_this()](Error err, std::string got) {
      if (err) return self->done(err);
      self->frame = std::move(got);
      self->afterPrefix();
    });
  }

  void afterPrefix() {
    uint32_t prefix = getUint32(frame, 0);
    if (prefix != kPrefix55AA && prefix != kPrefix6699) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "unknown tuya packet prefix: %08x", prefix);
      return done(Error::New(buf));
    }
    // 55AA: seq, cmd, length; 6699: reserved, seq, cmd, length.
    size_t rest = prefix == kPrefix55AA ? 12 : 14;
    conn->Read(rest, [self = shared_from_this(), prefix](Error err, std::string got) {
      if (err) return self->done(err);
      self->frame += got;
      self->afterHeader(prefix);
    });
  }

  void afterHeader(uint32_t prefix) {
    bool is55 = prefix == kPrefix55AA;
    uint32_t length = getUint32(frame, is55 ? 12 : 14);
    if (length > kMaxFrameLength) return done(lengthLimitError(length));
    // 6699 frames end with their suffix after the announced length.
    size_t body = is55 ? static_cast<size_t>(length) : static_cast<size_t>(length) + 4;
    conn->Read(body, [self = shared_from_this(), is55](Error err, std::string got) {
      if (err) return self->done(err);
      self->frame += got;
      self->finish(is55);
    });
  }

  void finish(bool is55) {
    if (is55) return done(unpack55AAMessage(frame, key, version));
    auto m = unpack6699Message(frame, key);
    if (m) {
      m->seq = getUint32(frame, 6);
      m->cmd = getUint32(frame, 10);
    }
    done(std::move(m));
  }
};

}  // namespace

void readLocalMessage(std::shared_ptr<localConn> conn, std::string key, std::string version, MessageDone done) {
  auto r = std::make_shared<frameRead>();
  r->conn = std::move(conn);
  r->key = std::move(key);
  r->version = std::move(version);
  r->done = std::move(done);
  r->start();
}

}  // namespace kavro::tuya
