// Fakes for the scan job tests: a sender that records every payload as the manager built it,
// a scan and pings that the test ends when it chooses, a reply writer that records what a
// handler wrote, and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/log_capture.h"
#include "api/http.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/loop.h"
#include "logger/logger.h"
#include "scanner/jobs.h"
#include "socket/sender.h"
#include "tests/testutil/eventually.h"

namespace kavro::scantest {

class ScanSender : public socket::Sender {
 public:
  std::atomic<bool> connected{true};
  std::atomic<bool> fail{false};

  bool IsConnected() const override { return connected.load(); }
  Error SendMessage(const Ctx&, const json::OrderedJson& payload) override {
    std::lock_guard l(mu_);
    on_loop_ &= loop::OnLoop();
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
  // Whether every payload so far was sent from the loop.
  bool AllOnLoop() {
    std::lock_guard l(mu_);
    return on_loop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::OrderedJson> sent_;
  bool on_loop_ = true;
};

// The scan of a job, as the manager starts it: reports what the test gives at once, then ends
// when the test ends it or, by default, when the job's context ends (with its error).
class FakeScan {
 public:
  struct Call {
    Ctx ctx;
    std::string subnet, iface;
    scanner::ProgressFn progress;
    scanner::DeviceFn device;
    scanner::ScanDone done;
  };
  std::vector<scanner::Device> report;            // reported at the start
  std::optional<scanner::ProgressUpdate> progress;  // reported before the devices
  bool end_with_context = true;

  scanner::ScanManager::ScanFn Fn() {
    return [this](const Ctx& ctx, const std::string& subnet, const std::string& iface, scanner::ProgressFn p,
                  scanner::DeviceFn d, scanner::ScanDone done) {
      if (progress) p(*progress);
      for (const auto& dev : report) d(dev);
      {
        std::lock_guard l(mu_);
        calls_.push_back({ctx, subnet, iface, p, d, done});
      }
      if (end_with_context) {
        ctx->OnDone([weak = std::weak_ptr<Context>(ctx), done] {
          if (auto c = weak.lock()) done(c->Err());
        });
      }
    };
  }
  // Ends the latest scan with result.
  void End(Result<std::vector<scanner::Device>> result) {
    scanner::ScanDone done;
    {
      std::lock_guard l(mu_);
      done = calls_.back().done;
    }
    done(std::move(result));
  }
  Call Last() {
    std::lock_guard l(mu_);
    return calls_.back();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Automatic pings that wait for the test to answer them.
class FakePings {
 public:
  struct Call {
    Ctx ctx;
    std::string ip, iface;
    int count = 0, timeout = 0;
    scanner::PingDone done;
    bool answered = false;
  };

  scanner::ScanManager::PingFn Fn() {
    return [this](const Ctx& ctx, const std::string& ip, int count, int timeout, const std::string& iface,
                  scanner::PingDone done) {
      std::lock_guard l(mu_);
      calls_.push_back({ctx, ip, iface, count, timeout, std::move(done)});
      peak_ = std::max(peak_, inFlightLocked());
      cv_.notify_all();
    };
  }
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return calls_.size() >= n; });
  }
  size_t Calls() {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  Call Get(size_t i) {
    std::lock_guard l(mu_);
    return calls_.at(i);
  }
  // Answers call i (from this thread, as a ping may).
  void Answer(size_t i, Result<scanner::PingResult> r) {
    scanner::PingDone done;
    {
      std::lock_guard l(mu_);
      calls_.at(i).answered = true;
      done = calls_.at(i).done;
    }
    done(std::move(r));
  }
  // Answers every call not answered yet with r.
  void AnswerAll(const Result<scanner::PingResult>& r) {
    for (size_t i = 0; i < Calls(); ++i)
      if (!Get(i).answered) Answer(i, r);
  }
  size_t Peak() {
    std::lock_guard l(mu_);
    return peak_;
  }

 private:
  size_t inFlightLocked() const {
    size_t n = 0;
    for (const auto& c : calls_) n += c.answered ? 0 : 1;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  size_t peak_ = 0;
};

// Records a reply, also one the handler detaches and completes later (on the loop): wait for
// it with WaitEnded before reading the fields.
class RecordingWriter : public api::ResponseWriter {
 public:
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  Ctx ctx = Background();  // the context a detached reply hands out
  bool detached = false;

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

  std::shared_ptr<api::ResponseStream> Detach() override {
    detached = true;
    return std::make_shared<Stream>(this, sync_);
  }
  // True once a detached reply has ended (at once when the handler answered itself).
  bool WaitEnded(Duration timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(sync_->mu);
    return sync_->cv.wait_for(lk, timeout, [&] { return !detached || sync_->ended; });
  }

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  class Stream final : public api::ResponseStream {
   public:
    Stream(RecordingWriter* w, std::shared_ptr<Sync> sync) : w_(w), ctx_(w->ctx), sync_(std::move(sync)) {}
    void SetHeader(const std::string& name, const std::string& value) override {
      std::lock_guard lk(sync_->mu);
      if (!sync_->ended) w_->SetHeader(name, value);
    }
    void AddHeader(const std::string& name, const std::string& value) override { SetHeader(name, value); }
    void WriteHeader(int s) override {
      std::lock_guard lk(sync_->mu);
      if (!sync_->ended) w_->WriteHeader(s);
    }
    bool Write(std::string_view data) override {
      std::lock_guard lk(sync_->mu);
      return !sync_->ended && w_->Write(data);
    }
    bool WriteOwned(std::string data) override { return Write(data); }
    void Flush(std::function<void(bool)> done) override {
      if (done) done(true);
    }
    void End() override {
      std::lock_guard lk(sync_->mu);
      sync_->ended = true;
      sync_->cv.notify_all();
    }
    void Abort() override { End(); }
    const Ctx& Context() const override { return ctx_; }

   private:
    RecordingWriter* w_;
    Ctx ctx_;
    std::shared_ptr<Sync> sync_;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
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
using testutil::LogCapture;

// Polls pred for up to timeout.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return testutil::Eventually(pred, timeout);
}

}  // namespace kavro::scantest
