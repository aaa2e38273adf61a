// The agent as a child process in a test: its combined output drained while it runs (a full
// pipe would stall its logger) and kept for failure messages, and the API port it reports once
// listening (the agent is started with an API address on port 0, so that no two tests can race
// for one port).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/text.h"

namespace kavro::testutil {

class AgentOutput {
 public:
  explicit AgentOutput(int fd)
      : thread_([this, fd] {
          char buf[4096];
          while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            std::lock_guard l(mu_);
            if (n <= 0) break;
            text_.append(buf, static_cast<size_t>(n));
            cv_.notify_all();
          }
          std::lock_guard l(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {}
  // Stops reading, also while the agent still runs (a test that ended early).
  ~AgentOutput() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // All of it, once the output has ended (the agent exited).
  std::string Finish() {
    if (thread_.joinable()) thread_.join();
    return Text();
  }

  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

  // The port of the "API server listening" line; 0 when the output ends or limit passes first.
  uint16_t WaitAPIPort(Duration limit) {
    std::unique_lock l(mu_);
    uint16_t port = 0;
    cv_.wait_for(l, limit, [&] {
      auto at = text_.find("msg=\"API server listening\" port=");
      if (at != std::string::npos) {
        auto start = at + std::string_view("msg=\"API server listening\" port=").size();
        auto end = text_.find_first_not_of("0123456789", start);
        if (end != std::string::npos) {
          if (auto n = text::ParseInt(text_.substr(start, end - start))) port = static_cast<uint16_t>(*n);
          return true;
        }
      }
      return ended_;
    });
    return port;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kavro::testutil
