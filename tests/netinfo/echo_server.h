// A small HTTP/1.1 server on loopback standing in for the address-echo services: one canned
// reply per path, optionally late, and a record of the requests' Accept headers.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/loopback.h"

namespace kavro::netinfo::testing {

struct CannedReply {
  int status = 200;
  std::string content_type;  // no header when empty
  std::string body;
  std::chrono::milliseconds delay{0};
};

class EchoServer {
 public:
  // Plain HTTP; HTTPS with the given certificate chain and key files.
  EchoServer(const std::string& cert_file = "", const std::string& key_file = "") {
    if (!cert_file.empty()) {
      ::signal(SIGPIPE, SIG_IGN);  // a client that stops reading must not end the test
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, key_file.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = testutil::ListenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    if (tls_) SSL_CTX_free(tls_);
  }

  void Set(const std::string& path, CannedReply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
  }
  std::string URL(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Accepts() const {
    std::lock_guard lk(mu_);
    return accepts_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
        SSL_free(ssl);
        ::close(c);
        return;
      }
    }
    auto recvSome = [&](char* b, size_t n) -> ssize_t {
      return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(c, b, n, 0);
    };
    auto sendSome = [&](const char* b, size_t n) -> ssize_t {
      return ssl ? SSL_write(ssl, b, static_cast<int>(n)) : ::send(c, b, n, MSG_NOSIGNAL);
    };
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = recvSome(buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path = "/";
    if (auto sp = req.find(' '); sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    CannedReply r{404, "text/plain", "not found", {}};
    {
      std::lock_guard lk(mu_);
      if (auto it = replies_.find(path); it != replies_.end()) r = it->second;
      auto h = req.find("\r\nAccept: ");
      accepts_.push_back(h == std::string::npos ? "" : req.substr(h + 10, req.find("\r\n", h + 2) - h - 10));
    }
    auto until = std::chrono::steady_clock::now() + r.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    for (size_t off = 0; off < out.size();) {
      ssize_t n = sendSome(out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::map<std::string, CannedReply> replies_;
  std::vector<std::string> accepts_;
};

}  // namespace kavro::netinfo::testing
