// A session stream over bytes held in memory, for tests of frame reading without sockets. Its
// reads and writes complete at once, on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tuya/frame.h"

namespace kavro::tuya {

class MemoryConn : public localConn {
 public:
  explicit MemoryConn(std::string in) : in_(std::move(in)) {}

  void Read(size_t n, std::function<void(Error, std::string)> fn) override {
    size_t left = in_.size() - pos_;
    if (left < n) {
      pos_ = in_.size();
      return fn(Error::New(left == 0 ? "read memory: end of stream" : "read memory: unexpected end of stream"), {});
    }
    std::string got = in_.substr(pos_, n);
    pos_ += n;
    fn(Error(), std::move(got));
  }
  void Write(std::string data, std::function<void(Error)> fn) override {
    if (closed_) return fn(Error::New("write memory: use of closed connection"));
    written_ += data;
    fn(Error());
  }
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

// One frame read off a memory stream (which completes at once).
inline Result<localMessage> readFrame(const std::shared_ptr<MemoryConn>& conn, std::string_view key,
                                      std::string_view version) {
  std::optional<Result<localMessage>> got;
  readLocalMessage(conn, std::string(key), std::string(version), [&got](Result<localMessage> m) { got = std::move(m); });
  if (!got) return Error::New("memory stream did not complete the read");
  return std::move(*got);
}

}  // namespace kavro::tuya
