// A reply given once its outcome is known (a tool has reported, the cloud has answered, a device
// session has ended): the handler detaches its reply and returns at once, and the continuation
// answers through this, in the API's shapes (sendJSON, sendError). Callable from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "api/http.h"

namespace kavro::api {

class LaterReply {
 public:
  explicit LaterReply(std::shared_ptr<ResponseStream> s) : stream_(std::move(s)) {}
  // One of these, once: the reply as sendJSON or sendError writes it, then its end.
  void JSON(int status, const json::OrderedJson& value);
  void Fail(int status, std::string_view code, std::string_view message);
  // Ends when the client goes away or the server stops waiting for the reply.
  const Ctx& Context() const { return stream_->Context(); }

 private:
  std::shared_ptr<ResponseStream> stream_;
};

}  // namespace kavro::api
