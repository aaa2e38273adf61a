#include "tests/socket/helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/context.h"
#include "core/fs.h"
#include "core/process.h"
#include "logger/logger.h"
#include "tests/testutil/run_tool.h"

namespace kavro::sockettest {

namespace {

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

int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

size_t countDir(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

TestPKI::~TestPKI() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

Result<std::unique_ptr<TestPKI>> MakePKI(const std::string& san) {
  char tmpl[] = "/tmp/kavro-socket-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::New("mkdtemp failed");
  auto pki = std::make_unique<TestPKI>();
  pki->dir = tmpl;
  const std::string& d = pki->dir;
  auto ext = fs::WriteFile(d + "/server.ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n", 0600);
  if (ext) return ext;
  for (auto args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "2", "-subj", "/CN=kavro test CA"},
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=kavro test panel"},
           {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "server.ext"},
       }) {
    if (Error err = openssl(d, args)) return err;
  }
  auto ca = fs::ReadFile(d + "/ca.pem", 1 << 20);
  if (!ca.ok()) return ca.error();
  pki->ca_pem = *ca;
  pki->cert_file = d + "/server.pem";
  pki->key_file = d + "/server.key";
  return pki;
}

ConnectProxy::ConnectProxy(bool refuse, std::map<std::string, std::string> hosts)
    : refuse_(refuse), hosts_(std::move(hosts)) {
  listen_fd_ = listenLoopback(&port_);
  acceptor_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard l(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void ConnectProxy::serve() {
  while (!stop_) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard l(mu_);
    open_fds_.push_back(c);
    threads_.emplace_back([this, c] { tunnel(c); });
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard l(mu_);
    requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
  }
  auto send = [](int fd, const std::string& s) { return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); };
  if (refuse_) {
    send(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForbidden");
    return;
  }
  // "CONNECT host:port HTTP/1.1"
  std::string target = head.substr(8, head.find(' ', 8) - 8);
  std::string host = target.substr(0, target.rfind(':'));
  std::string port = target.substr(target.rfind(':') + 1);
  if (auto it = hosts_.find(host); it != hosts_.end()) host = it->second;
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    send(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(up);
    return;
  }
  {
    std::lock_guard l(mu_);
    open_fds_.push_back(up);
  }
  send(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  while (!stop_ && ::poll(p, 2, 200) >= 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(up, SHUT_RDWR);
        return;
      }
    }
  }
}

size_t OpenFds() { return countDir("/proc/self/fd"); }
size_t Threads() { return countDir("/proc/self/task"); }

size_t ResidentKiB() {
  auto status = fs::ReadFile("/proc/self/status", 1 << 16);
  if (!status.ok()) return 0;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoul(status->c_str() + at + 6, nullptr, 10);
}

}  // namespace kavro::sockettest
