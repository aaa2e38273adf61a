// A reply of the Tuya routes given once its outcome is known (the cloud has answered, a device
// session or a discovery run has ended): the handler returns at once and the reply stays open
// until then. Callable from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "core/json.h"
#include "http/handler.h"

namespace kavro::tuya {

class LaterReply {
 public:
  explicit LaterReply(std::shared_ptr<http::ResponseStream> s) : stream_(std::move(s)) {}
  void JSON(int status, const json::OrderedJson& value) {
    stream_->SetHeader("Content-Type", "application/json");
    stream_->WriteHeader(status);
    stream_->Write(json::Encode(value) + "\n");
    stream_->End();
  }
  void Fail(int status, std::string_view code, std::string_view message) {
    json::OrderedJson err = json::OrderedJson::object();
    err["code"] = std::string(code);
    err["message"] = std::string(message);
    json::OrderedJson body = json::OrderedJson::object();
    body["error"] = std::move(err);
    JSON(status, body);
  }
  // Ends when the client goes away or the server stops waiting for the reply.
  const Ctx& Context() const { return stream_->Context(); }

 private:
  std::shared_ptr<http::ResponseStream> stream_;
};

}  // namespace kavro::tuya
