// Fakes for the scan job tests: a sender that records every payload as the manager built it,
// a reply writer that records what a handler wrote, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"
#include "core/fs.h"
#include "core/json.h"
#include "logger/logger.h"
#include "socket/sender.h"

namespace kavro::scantest {

class ScanSender : public socket::Sender {
 public:
  std::atomic<bool> connected{true};
  std::atomic<bool> fail{false};

  bool IsConnected() const override { return connected.load(); }
  Error SendMessage(const Ctx&, const json::OrderedJson& payload) override {
    std::lock_guard l(mu_);
    sent_.push_back(payload);
    cv_.notify_all();
    return fail ? Error::New("socket not connected") : Error();
  }

  // Waits until pred holds for the payloads sent so far.
  bool WaitUntil(const std::function<bool(const std::vector<json::OrderedJson>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return pred(sent_); });
  }
  bool WaitCount(size_t n) {
    return WaitUntil([n](const auto& s) { return s.size() >= n; });
  }
  // Waits for a snapshot whose state is not "running" (the end of a job); with a scan id, one
  // of that job only (a late automatic ping of an earlier job still publishes its delta).
  bool WaitFinal(const std::string& scan_id = "") {
    return WaitUntil([&scan_id](const auto& s) {
      for (const auto& p : s)
        if (p.value("state", "") != "running" && (scan_id.empty() || p.value("scan_id", "") == scan_id)) return true;
      return false;
    });
  }
  std::vector<json::OrderedJson> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::OrderedJson> sent_;
};

class RecordingWriter : public api::ResponseWriter {
 public:
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;

  void SetHeader(const std::string& name, const std::string& value) override {
    if (!status) headers[name] = value;
  }
  void DelHeader(const std::string& name) override { headers.erase(name); }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  bool Write(std::string_view data) override {
    if (!status) status = 200;
    body += data;
    return true;
  }
  bool Flush() override { return true; }
  json::Json JSON() const {
    auto j = json::Parse(body);
    return j ? *j : json::Json();
  }
};

inline api::Request MakeRequest(std::string method, std::string path, std::string body = "") {
  api::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.ctx = Background();
  return r;
}

// Sends the process-wide log to a file for the capture's life.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/kavro-scan-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_ = logger::Default();
    logger::SetDefault(logger::Logger::Text(fd_, logger::Level::Debug));
  }
  ~LogCapture() {
    logger::SetDefault(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const {
    auto r = fs::ReadFile(path_);
    return r ? *r : "";
  }

 private:
  int fd_ = -1;
  std::string path_;
  logger::Logger saved_ = logger::Default();
};

// Polls pred for up to timeout.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kavro::scantest
