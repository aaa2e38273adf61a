// A stand-in for the Tuya cloud OpenAPI on loopback, over HTTPS with a certificate from a test
// CA of its own: one listener per data centre (us, eu, cn, in), each with its own port. It
// checks every request the way the cloud does (known client id, a timestamp within ten
// minutes, "sign_method" HMAC-SHA256, the HMAC-SHA256 signature over client id, token,
// timestamp and the string to sign, whose path carries the query with its keys sorted and its
// values unescaped, as the cloud re-builds it, a token it issued for
// business requests) and answers with the cloud's reply shapes and error codes: the token
// request, the associated-users device list in pages ("has_more", "last_row_key") and
// "/v1.0/devices". A request that passes those checks can be answered with a canned reply of
// its path instead. Every request is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kavro::tuyacloud {

inline constexpr const char* kRegions[] = {"us", "eu", "cn", "in"};

struct Account {
  std::string client_id;
  std::string secret;
  json::Json devices = json::Json::array();  // objects as the cloud lists them
  // The largest page the cloud hands out (it also honours a smaller "size").
  int max_page = 50;
  // Every page says "has_more" with a fresh "last_row_key", one device each, forever.
  bool endless = false;
};

// A reply that replaces the cloud's for one path (the request target without its query).
struct Canned {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct Request {
  std::string region;  // the data centre whose listener took it
  std::string method;
  std::string target;  // path and query as received
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int code = 0;  // the cloud's error code it was answered with; 0 for a success
};

class Standin {
 public:
  // Makes the CA and the server certificate (openssl), listens on four loopback ports.
  static Result<std::unique_ptr<Standin>> Start();
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  void AddAccount(Account a);
  void SetReply(const std::string& path, Canned c);
  // Every reply for path, refusals included, leaves this late.
  void SetLatency(const std::string& path, std::chrono::milliseconds d);
  // Forgets canned replies and latencies.
  void ClearReplies();

  // "https://127.0.0.1:<port>" of the region's listener.
  std::string BaseURL(std::string_view region) const;
  // Each data centre's host name and port 443 mapped to its region's listener (the client's
  // connect_to), so that requests go to the real names and their certificate names are checked.
  std::vector<std::string> ConnectTo() const;
  const std::string& CAFile() const { return ca_file_; }

  std::vector<Request> Requests() const;
  void ClearRequests();
  // Every access token handed out so far.
  std::vector<std::string> IssuedTokens() const;

 private:
  Standin() = default;
  void acceptLoop();
  void serve(int fd, std::string region);
  // The reply to one request, and the error code it carries (0 on success).
  std::pair<Canned, int> answer(Request& req);

  std::string dir_;
  std::string ca_file_;
  SSL_CTX* tls_ = nullptr;
  std::map<std::string, int> listen_fds_;  // region -> fd
  std::map<std::string, uint16_t> ports_;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::atomic<bool> stopping_{false};
  std::vector<int> live_fds_;
  std::vector<std::thread> workers_;
  std::map<std::string, Account> accounts_;  // by client id
  std::map<std::string, std::string> tokens_;  // token -> client id
  std::vector<std::string> issued_;
  std::map<std::string, Canned> canned_;
  std::map<std::string, std::chrono::milliseconds> latency_;
  std::vector<Request> requests_;
  uint64_t next_token_ = 1;
};

// Query-component decoding ("+" is a blank, "%XY" a byte); the pairs of a query in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace kavro::tuyacloud
