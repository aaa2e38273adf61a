// A small HTTP/1.1 client for tests that talk to a real server on loopback: whole replies,
// raw bytes for requests no well-behaved client sends, and chunk-by-chunk reading of streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavro::apitest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;                              // 0 when no reply could be read
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;
  std::string error;                           // transport or parse failure

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

class Conn {
 public:
  // Connects to host:port ("127.0.0.1" or "::1").
  explicit Conn(uint16_t port, const std::string& host = "127.0.0.1");
  ~Conn();
  bool ok() const;

  // Sends one request and reads its reply on this connection.
  Reply Do(const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = "");
  // Writes bytes as they are.
  bool SendRaw(const std::string& bytes);
  // Reads one reply (HEAD replies: pass head = true).
  Reply Read(bool head = false);
  // Reads the reply head of a streamed reply, then body chunks one at a time.
  Reply ReadHeader();
  // The next body piece of a streamed reply; empty at its end or on error.
  std::string ReadChunk();
  // Closes the connection (the server sees the client go away).
  void Close();
  // Bounds every later read: one that waits longer fails (its error names the time-out).
  void SetReadTimeout(std::chrono::milliseconds d);
  // Whether the server ended the connection: the next read meets the end of the stream (or a
  // reset) rather than data or the read time-out.
  bool ClosedByPeer();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Reply Fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
            const std::string& body = "");

}  // namespace kavro::apitest
