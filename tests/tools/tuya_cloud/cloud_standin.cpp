#include "tests/tools/tuya_cloud/cloud_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/context.h"
#include "core/fs.h"
#include "core/process.h"
#include "tests/testutil/run_tool.h"

namespace kavro::tuyacloud {
namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 1 << 20;
// The cloud refuses requests whose timestamp is further than this from its own clock.
constexpr int64_t kClockWindowMs = 10 * 60 * 1000;
constexpr std::string_view kRowKeyPrefix = "row+";
constexpr std::string_view kRowKeySuffix = "/x=&y";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex(const unsigned char* p, size_t n, bool upper) {
  static constexpr char lo[] = "0123456789abcdef", up[] = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md, false);
}

std::string hmacUpper(std::string_view key, std::string_view msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), md, &n);
  return hex(md, n, true);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string failure(int code, const std::string& msg) {
  json::Json j = {{"code", code}, {"msg", msg}, {"success", false}, {"t", nowMs()}, {"tid", "standin"}};
  return json::Encode(j);
}

std::string success(json::Json result) {
  json::Json j = {{"result", std::move(result)}, {"success", true}, {"t", nowMs()}, {"tid", "standin"}};
  return json::Encode(j);
}

Error openssl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  process::Command cmd;
  cmd.argv = std::move(args);
  cmd.dir = dir;
  cmd.output = process::Output::Combined;
  process::RunResult r;
  if (Error err = testutil::RunWait(Background(), cmd, &r)) return Error::New(err.text() + ": " + r.output);
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One TLS connection read as a stream.
struct Conn {
  SSL* ssl;
  std::string in;
  bool fill() {
    char buf[8192];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int n = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace_back(unescape(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

Result<std::unique_ptr<Standin>> Standin::Start() {
  ::signal(SIGPIPE, SIG_IGN);  // an agent that hangs up mid-reply must not end the test
  std::unique_ptr<Standin> s(new Standin());
  char tmpl[] = "/tmp/kavro-tuya-cloud-XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::New("mkdtemp failed");
  s->dir_ = tmpl;
  const std::string& d = s->dir_;
  std::string san =
      "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:openapi.tuyaus.com,DNS:openapi.tuyaeu.com,"
      "DNS:openapi.tuyacn.com,DNS:openapi.tuyain.com\nbasicConstraints=CA:FALSE\n";
  if (Error err = fs::WriteFile(d + "/server.ext", san, 0600)) return err;
  for (auto args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=kavro test Tuya cloud CA"},
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=openapi.tuyaus.com"},
           {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "server.ext"},
       }) {
    if (Error err = openssl(d, args)) return err;
  }
  s->ca_file_ = d + "/ca.pem";

  s->tls_ = SSL_CTX_new(TLS_server_method());
  if (!s->tls_ || SSL_CTX_use_certificate_chain_file(s->tls_, (d + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s->tls_, (d + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return Error::New("tls context");
  }
  for (const char* region : kRegions) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      if (fd >= 0) ::close(fd);
      return ErrnoError("listen", errno);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    s->listen_fds_[region] = fd;
    s->ports_[region] = ntohs(a.sin_port);
  }
  if (::pipe2(s->stop_pipe_, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

Standin::~Standin() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard l(mu_);
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.join();
  for (auto& [_, fd] : listen_fds_) ::close(fd);
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
  if (tls_) SSL_CTX_free(tls_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void Standin::AddAccount(Account a) {
  std::lock_guard l(mu_);
  accounts_[a.client_id] = std::move(a);
}

void Standin::SetReply(const std::string& path, Canned c) {
  std::lock_guard l(mu_);
  canned_[path] = std::move(c);
}

void Standin::SetLatency(const std::string& path, std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  latency_[path] = d;
}

void Standin::ClearReplies() {
  std::lock_guard l(mu_);
  canned_.clear();
  latency_.clear();
}

std::vector<std::string> Standin::ConnectTo() const {
  std::vector<std::string> out;
  for (const auto& [region, host] : std::vector<std::pair<std::string, std::string>>{
           {"us", "openapi.tuyaus.com"}, {"eu", "openapi.tuyaeu.com"}, {"cn", "openapi.tuyacn.com"}, {"in", "openapi.tuyain.com"}}) {
    auto it = ports_.find(region);
    if (it != ports_.end()) out.push_back(host + ":443:127.0.0.1:" + std::to_string(it->second));
  }
  return out;
}

std::string Standin::BaseURL(std::string_view region) const {
  auto it = ports_.find(std::string(region));
  return "https://127.0.0.1:" + std::to_string(it == ports_.end() ? 0 : it->second);
}

std::vector<Request> Standin::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void Standin::ClearRequests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

std::vector<std::string> Standin::IssuedTokens() const {
  std::lock_guard l(mu_);
  return issued_;
}

void Standin::acceptLoop() {
  std::vector<pollfd> fds;
  std::vector<std::string> regions;
  for (const auto& [region, fd] : listen_fds_) {
    fds.push_back({fd, POLLIN, 0});
    regions.push_back(region);
  }
  fds.push_back({stop_pipe_[0], POLLIN, 0});
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents) return;
    for (size_t i = 0; i + 1 < fds.size(); i++) {
      if (!fds[i].revents) continue;
      int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      live_fds_.push_back(c);
      workers_.emplace_back([this, c, region = regions[i]] { serve(c, region); });
    }
  }
}

void Standin::serve(int fd, std::string region) {
  SSL* ssl = SSL_new(tls_);
  SSL_set_fd(ssl, fd);
  Conn conn{ssl, {}};
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      size_t end;
      while ((end = conn.in.find("\r\n\r\n")) == std::string::npos) {
        if (conn.in.size() > kMaxHead || !conn.fill()) goto done;
      }
      Request req;
      req.region = region;
      std::string head = conn.in.substr(0, end);
      conn.in.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) break;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string h = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers[lower(h.substr(0, colon))] = value;
        }
        if (e == std::string::npos) break;
        pos = e + 2;
      }
      size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        length = std::strtoul(it->second.c_str(), nullptr, 10);
      }
      if (length > kMaxBody) break;
      while (conn.in.size() < length) {
        if (!conn.fill()) goto done;
      }
      req.body = conn.in.substr(0, length);
      conn.in.erase(0, length);

      auto [reply, code] = answer(req);
      req.code = code;
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
        if (auto it = latency_.find(req.target.substr(0, req.target.find('?'))); it != latency_.end()) {
          reply.delay += it->second;
        }
      }
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                        "\r\n\r\n" + reply.body;
      if (!conn.write(out)) break;
    }
  }
done:
  SSL_shutdown(ssl);
  SSL_free(ssl);
  std::lock_guard l(mu_);
  for (auto it = live_fds_.begin(); it != live_fds_.end(); ++it) {
    if (*it == fd) {
      live_fds_.erase(it);
      break;
    }
  }
  ::close(fd);
}

std::pair<Canned, int> Standin::answer(Request& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string query = req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?') + 1);
  std::lock_guard l(mu_);
  auto fail = [](int code, const std::string& msg) { return std::make_pair(Canned{200, failure(code, msg)}, code); };

  auto header = [&](const char* name) -> std::string {
    auto it = req.headers.find(name);
    return it == req.headers.end() ? std::string() : it->second;
  };
  auto account = accounts_.find(header("client_id"));
  if (account == accounts_.end()) return fail(1005, "clientId is invalid");
  const Account& acct = account->second;
  const std::string t = header("t");
  char* tend = nullptr;
  long long ts = std::strtoll(t.c_str(), &tend, 10);
  if (t.empty() || *tend != '\0' || std::llabs(ts - nowMs()) > kClockWindowMs) {
    return fail(1013, "request time is invalid");
  }
  if (header("sign_method") != "HMAC-SHA256") return fail(1004, "sign invalid");

  const bool tokenRequest = path == "/v1.0/token";
  std::string token = header("access_token");
  if (!tokenRequest) {
    auto owner = tokens_.find(token);
    if (token.empty() || owner == tokens_.end() || owner->second != acct.client_id) {
      return fail(1010, "token invalid");
    }
  }
  // The string to sign of the request as it arrived.
  std::string signedHeaders;
  if (std::string names = header("signature-headers"); !names.empty()) {
    size_t start = 0;
    for (;;) {
      size_t colon = names.find(':', start);
      std::string name = names.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (auto it = req.headers.find(lower(name)); it != req.headers.end()) {
        signedHeaders += name + ":" + it->second + "\n";
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // The cloud signs the path with its query re-built: keys in alphabetical order, values
  // unescaped ("a=1&b=x/y"), whatever order and escaping the request carried.
  auto pairs = ParseQuery(query);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string signedTarget = path;
  for (size_t i = 0; i < pairs.size(); i++) {
    signedTarget += (i == 0 ? "?" : "&") + pairs[i].first + "=" + pairs[i].second;
  }
  std::string stringToSign = req.method + "\n" + sha256Hex(req.body) + "\n" + signedHeaders + "\n" + signedTarget;
  std::string message = acct.client_id + (tokenRequest ? "" : token) + t + header("nonce") + stringToSign;
  if (header("sign") != hmacUpper(acct.secret, message)) return fail(1004, "sign invalid");
  if (auto it = canned_.find(path); it != canned_.end()) return {it->second, 0};

  if (req.method != "GET") return fail(1108, "uri path invalid");
  auto q = ParseQuery(query);
  auto param = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [k, v] : q)
      if (k == name) return v;
    return std::nullopt;
  };

  if (tokenRequest) {
    if (param("grant_type") != "1") return fail(1003, "grant type invalid");
    unsigned char rnd[16];
    RAND_bytes(rnd, sizeof rnd);
    std::string issued = hex(rnd, sizeof rnd, false);
    tokens_[issued] = acct.client_id;
    issued_.push_back(issued);
    unsigned char refresh[16];
    RAND_bytes(refresh, sizeof refresh);
    return {Canned{200, success({{"access_token", issued},
                                 {"expire_time", 7200},
                                 {"refresh_token", hex(refresh, sizeof refresh, false)},
                                 {"uid", "bay-" + acct.client_id}})},
            0};
  }

  if (path == "/v1.0/iot-01/associated-users/devices") {
    int size = 20;
    if (auto s = param("size")) size = std::atoi(s->c_str());
    if (size <= 0 || size > acct.max_page) size = acct.max_page;
    size_t offset = 0;
    if (auto key = param("last_row_key")) {
      std::string_view k = *key;
      if (k.substr(0, kRowKeyPrefix.size()) != kRowKeyPrefix || k.size() < kRowKeyPrefix.size() + kRowKeySuffix.size() ||
          k.substr(k.size() - kRowKeySuffix.size()) != kRowKeySuffix) {
        return fail(1109, "param is illegal");
      }
      std::string digits(k.substr(kRowKeyPrefix.size(), k.size() - kRowKeyPrefix.size() - kRowKeySuffix.size()));
      offset = std::strtoul(digits.c_str(), nullptr, 10);
    }
    json::Json page = json::Json::array();
    bool more;
    if (acct.endless) {
      page.push_back({{"id", "endless-" + std::to_string(offset)}, {"name", "Device " + std::to_string(offset)}});
      more = true;
    } else {
      for (size_t i = offset; i < acct.devices.size() && page.size() < static_cast<size_t>(size); i++) {
        page.push_back(acct.devices[i]);
      }
      more = offset + page.size() < acct.devices.size();
    }
    size_t next = offset + page.size();
    std::string rowKey = std::string(kRowKeyPrefix) + std::to_string(next) + std::string(kRowKeySuffix);
    return {Canned{200, success({{"devices", page}, {"has_more", more}, {"last_row_key", rowKey}})}, 0};
  }

  if (path == "/v1.0/devices") {
    return {Canned{200, success({{"devices", acct.devices}, {"total", acct.devices.size()}})}, 0};
  }
  return fail(1108, "uri path invalid");
}

}  // namespace kavro::tuyacloud
