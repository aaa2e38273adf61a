// The network scan routes through a real listening server: the token wrapper in front, the
// replies as clients see them, and real probes of the loopback host.
#include <gtest/gtest.h>

#include "tests/api/fake_sender.h"
#include "tests/api/running_server.h"
#include "tests/api/test_client.h"

namespace kavro::api {
namespace {

using apitest::BearerToken;
using apitest::Fetch;
using apitest::RunningServer;

TEST(ScanRoutesOverHTTP, RepliesAsClientsSeeThem) {
  RunningServer srv;  // no panel link
  ASSERT_NE(srv.port(), 0);
  const apitest::Headers auth = {{"Authorization", BearerToken()}};
  struct Case {
    const char* method;
    const char* target;
    bool with_token;
    std::string body;
    int status;
    std::string body_has;
  } cases[] = {
      {"POST", "/scan", false, R"({"subnet":"127.0.0.0/30"})", 401, "Unauthorized"},
      {"POST", "/scan", true, R"({"subnet":"127.0.0.0/30"})", 503, "\"error\""},
      {"PUT", "/scan", true, "", 405, "Method not allowed"},
      {"GET", "/scan/status", true, "", 200, "\"data\""},
      {"POST", "/scan/status", true, "", 405, "Method not allowed"},
      {"POST", "/scan/ping", true, "", 400, R"({"error":{"code":"invalid_request","message":"Invalid request body"}})"},
      {"POST", "/scan/ping", true, R"({"ip":""})", 400, R"({"error":{"code":"missing_ip","message":"Missing ip"}})"},
      {"POST", "/scan/ping", true, R"({"ip":7})", 400, "invalid_request"},
      {"POST", "/scan/ping", true, R"({"ip":"127.0.0.1","count":1,"timeout":1})", 200, R"({"data":{"success":true,"avg_ms":)"},
      {"GET", "/scan/ping", true, "", 405, "Method not allowed"},
      {"POST", "/scan/port-check", true, "{}", 400, R"({"error":{"code":"missing_ip","message":"Missing ip"}})"},
      {"POST", "/scan/", true, "", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    apitest::Headers h = c.with_token ? auth : apitest::Headers{};
    auto r = Fetch(srv.port(), c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.method << " " << c.target << "\n" << r.body;
  }
}

}  // namespace
}  // namespace kavro::api
