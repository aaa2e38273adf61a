#include "api/http.h"

#include <cmath>

#include "api/later_reply.h"

#include "core/text.h"

namespace kavro::api {

namespace {
// Request bodies are small records; anything larger is refused before decoding.
constexpr size_t kMaxBodyBytes = 1 << 20;

// The writer surface over a detached reply, which it completes when it goes.
class StreamWriter final : public ResponseWriter {
 public:
  explicit StreamWriter(std::shared_ptr<ResponseStream> s) : s_(std::move(s)) {}
  ~StreamWriter() override { s_->End(); }
  void SetHeader(const std::string& name, const std::string& value) override { s_->SetHeader(name, value); }
  void DelHeader(const std::string&) override {}
  void WriteHeader(int status) override { s_->WriteHeader(status); }
  bool Write(std::string_view data) override { return s_->Write(data); }
  bool Flush() override { return true; }

 private:
  std::shared_ptr<ResponseStream> s_;
};
}  // namespace

void LaterReply::JSON(int status, const json::OrderedJson& value) {
  StreamWriter out(stream_);
  sendJSON(out, status, value);
}

void LaterReply::Fail(int status, std::string_view code, std::string_view message) {
  StreamWriter out(stream_);
  sendError(out, status, code, message);
}

void sendJSON(ResponseWriter& w, int status, const json::OrderedJson& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = json::Encode(value);
  body += '\n';
  w.Write(body);
}

void sendError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  json::OrderedJson err = json::OrderedJson::object();
  err["code"] = std::string(code);
  err["message"] = std::string(message);
  json::OrderedJson body = json::OrderedJson::object();
  body["error"] = std::move(err);
  sendJSON(w, status, body);
}

void sendPlainError(ResponseWriter& w, int status, std::string_view body) {
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string b(body);
  b += '\n';
  w.Write(b);
}

void sendMethodNotAllowed(ResponseWriter& w) { sendPlainError(w, 405, "Method not allowed"); }

Result<json::Json> DecodeBody(const Request& r) {
  if (text::TrimSpace(r.body).empty()) return Error::New("empty request body");
  auto parsed = json::Parse(r.body, kMaxBodyBytes);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Error::New("request body is not a json object");
  return parsed;
}

Result<std::string> BodyString(const json::Json& body, std::string_view key, std::string def) {
  const json::Json* v = json::Get(body, key);
  if (!v || v->is_null()) return def;
  if (!v->is_string()) return Error::New("field " + std::string(key) + ": expected string");
  return v->get<std::string>();
}

Result<int64_t> BodyInt(const json::Json& body, std::string_view key, int64_t def) {
  const json::Json* v = json::Get(body, key);
  if (!v || v->is_null()) return def;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Error::New("field " + std::string(key) + ": number out of range");
    return static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return Error::New("field " + std::string(key) + ": expected integer");
}

Result<bool> BodyBool(const json::Json& body, std::string_view key, bool def) {
  const json::Json* v = json::Get(body, key);
  if (!v || v->is_null()) return def;
  if (!v->is_boolean()) return Error::New("field " + std::string(key) + ": expected boolean");
  return v->get<bool>();
}

}  // namespace kavro::api
