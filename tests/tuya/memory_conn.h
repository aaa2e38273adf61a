// A session stream over bytes held in memory, for tests of frame reading without sockets.
#pragma once

#include <string>

#include "tuya/frame.h"

namespace kavro::tuya {

class MemoryConn : public localConn {
 public:
  explicit MemoryConn(std::string in) : in_(std::move(in)) {}

  Error ReadFull(char* buf, size_t n) override {
    size_t left = in_.size() - pos_;
    if (left < n) {
      pos_ = in_.size();
      return Error::New(left == 0 ? "read memory: end of stream" : "read memory: unexpected end of stream");
    }
    in_.copy(buf, n, pos_);
    pos_ += n;
    return Error();
  }
  Error WriteAll(std::string_view data) override {
    if (closed_) return Error::New("write memory: use of closed connection");
    written_ += data;
    return Error();
  }
  void SetDeadline(Clock::time_point) override {}
  void Close() override { closed_ = true; }

  size_t consumed() const { return pos_; }
  const std::string& written() const { return written_; }
  bool closed() const { return closed_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string written_;
  bool closed_ = false;
};

}  // namespace kavro::tuya
