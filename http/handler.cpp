#include "http/handler.h"

#include <condition_variable>
#include <mutex>

#include "core/text.h"

namespace kavro::http {

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(text::ToLower(name));
  return it == headers.end() ? std::string() : it->second;
}

Result<std::string> BodyReader::ReadSome() {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::string data;
  Read([&](const Error& e, std::string_view d) {
    std::lock_guard l(mu);
    err = e;
    data.assign(d);
    done = true;
    // Notified under the lock: this frame goes as soon as the waiter sees done.
    cv.notify_all();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  if (err) return err;
  return data;
}

}  // namespace kavro::http
