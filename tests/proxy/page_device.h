// A LAN device on loopback for proxy sessions: one HTML page with a link to itself and a
// cookie, so that a request through the proxy makes it write a body note and a cookie note.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "http/server.h"
#include "tests/testutil/await_done.h"

namespace kavro::proxytest {

class PageDevice {
 public:
  explicit PageDevice(std::string cookie) : cookie_(std::move(cookie)) {
    handler_ = [this](http::Request&, http::ResponseWriter& w) {
      w.AddHeader("Set-Cookie", cookie_);
      w.SetHeader("Content-Type", "text/html");
      w.Write("<a href=\"" + Self() + "/x\">x</a>");
    };
    server_ = std::make_unique<http::Server>(
        "127.0.0.1:0", [this](const http::Request&) { return http::Dispatch{&handler_, true, false}; });
    EXPECT_FALSE(testutil::AwaitDone([&](auto done) { server_->Listen(std::move(done)); }));
  }
  ~PageDevice() {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
    testutil::AwaitDone([&](auto done) { server_->Shutdown(ctx, std::move(done)); });
    cancel();
  }
  std::string Self() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::string cookie_;
  http::Handler handler_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kavro::proxytest
