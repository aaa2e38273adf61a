// The HTTP surface handlers see: a decoded request and a reply writer. Handlers run on a task
// of their own and may block (a ping, a port check, a device round trip); long-lived ones (an
// event stream) write and Flush as they go. Handlers know nothing about sockets, so they are
// tested without a server.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"

namespace kavro::api {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // path only, undecoded, without the query
  std::string query;   // the text after '?', if any
  // Header names in lower case; the first value of each.
  std::map<std::string, std::string> headers;
  std::string body;
  std::string remote_addr;  // "ip:port"
  // Ends when the client goes away or the server stops waiting.
  Ctx ctx;

  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after WriteHeader have no effect.
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  virtual void DelHeader(const std::string& name) = 0;
  // Sends the status line and headers (once; implied as 200 by the first Write).
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Pushes what was written so far to the client (for event streams).
  virtual bool Flush() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Content-Type application/json, the status, the JSON encoding (<, > and & escaped) and "\n".
void sendJSON(ResponseWriter& w, int status, const json::OrderedJson& value);
// {"error": {"code": code, "message": message}} through sendJSON.
void sendError(ResponseWriter& w, int status, std::string_view code, std::string_view message);
// Plain-text error: text/plain; charset=utf-8, X-Content-Type-Options: nosniff, no
// Content-Length, body + "\n".
void sendPlainError(ResponseWriter& w, int status, std::string_view body);
// 405 "Method not allowed".
void sendMethodNotAllowed(ResponseWriter& w);

// Decodes a JSON request body into an object leniently, as every endpoint does: an empty body
// or anything other than one JSON object is an error. Field type checks are the caller's
// (see the typed readers below).
Result<json::Json> DecodeBody(const Request& r);

// Typed field readers for request records: a missing key or null leaves def; a value of the
// wrong JSON type is an error ("field NAME: expected TYPE").
Result<std::string> BodyString(const json::Json& body, std::string_view key, std::string def = "");
Result<int64_t> BodyInt(const json::Json& body, std::string_view key, int64_t def = 0);
Result<bool> BodyBool(const json::Json& body, std::string_view key, bool def = false);

}  // namespace kavro::api
