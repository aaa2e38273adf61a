// The agent as a child process in a test: its combined output drained on the loop while it
// runs (a full pipe would stall its logger) and kept for failure messages, and the API port it
// reports once listening (the agent is started with an API address on port 0, so that no two
// tests can race for one port).
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/clock.h"
#include "core/loop.h"
#include "core/text.h"
#include "tests/testutil/loop_wait.h"

namespace kavro::testutil {

class AgentOutput {
 public:
  // Reads fd on the loop; fd stays the caller's.
  explicit AgentOutput(int fd) {
    testutil::RunOnLoop([&] {
      desc_.emplace(loop::IO(), fd);
      read();
    });
  }
  // Stops reading, also while the agent still runs (a test that ended early).
  ~AgentOutput() {
    testutil::RunOnLoop([this] {
      boost::system::error_code ec;
      desc_->cancel(ec);
    });
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return ended_; });
    }
    testutil::RunOnLoop([this] {
      desc_->release();
      desc_.reset();
    });
  }

  // All of it, once the output has ended (the agent exited).
  std::string Finish() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_; });
    return text_;
  }

  std::string Text() const {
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
  // Loop only.
  void read() {
    desc_->async_read_some(boost::asio::buffer(buf_), [this](const boost::system::error_code& ec, size_t n) {
      std::lock_guard l(mu_);
      if (ec) {
        ended_ = true;
      } else {
        text_.append(buf_.data(), n);
      }
      cv_.notify_all();
      if (!ec) read();
    });
  }

  std::optional<boost::asio::posix::stream_descriptor> desc_;  // loop only
  std::array<char, 4096> buf_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
};

}  // namespace kavro::testutil
