#include "netinfo/public_ip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "core/fs.h"
#include "core/process.h"
#include "tests/netinfo/echo_server.h"
#include "tests/testutil/refused_port.h"
#include "tests/testutil/run_tool.h"

namespace kavro::netinfo {
namespace {

// The look-up's outcome, waited for on the test's thread.
Result<std::string> discover(const Ctx& ctx, const PublicIPConfig& cfg) {
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto f = p->get_future();
  DiscoverPublicIP(ctx, cfg, [p](Result<std::string> r) { p->set_value(std::move(r)); });
  return f.get();
}

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::EchoServer;

TEST(PublicAddress, ClassificationAndCanonicalForm) {
  struct Case {
    const char* in;
    const char* want;  // empty: not a public address
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {" 2001:DB8::1\n", "2001:db8::1"},
      {"100.64.1.1", "100.64.1.1"},
      {"172.32.0.1", "172.32.0.1"},
      {"172.15.255.255", "172.15.255.255"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8::", "2001:db8::"},
      {"2a00:1450:4001:82b::200e", "2a00:1450:4001:82b::200e"},
      {"10.1.2.3", ""},
      {"172.16.0.1", ""},
      {"172.31.255.255", ""},
      {"192.168.1.1", ""},
      {"::ffff:192.168.1.1", ""},
      {"127.0.0.1", ""},
      {"0.0.0.0", ""},
      {"255.255.255.255", ""},
      {"224.0.0.1", ""},
      {"239.255.255.250", ""},
      {"169.254.10.1", ""},
      {"::1", ""},
      {"::", ""},
      {"fe80::1", ""},
      {"febf::1", ""},
      {"ff02::1", ""},
      {"ff01::1", ""},
      {"ff0e::1", ""},
      {"fc00::1", ""},
      {"fd12:3456::1", ""},
      {"fe80::1%eth0", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {"1.2.3.4.5", ""},
      {"203.0.113.7/24", ""},
      {"not an address", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicAddressText(c.in), c.want) << "input: " << c.in;
}

TEST(PublicAddress, ExtractFromReply) {
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"private ip passed over for address", "application/json; charset=utf-8",
       R"({"ip":"10.1.2.3","address":"203.0.113.7"})", "203.0.113.7"},
      {"keys tried in order", "application/json", R"({"address":"198.51.100.9","ip":"198.51.100.8"})",
       "198.51.100.8"},
      {"content type in any case, value trimmed", "Application/JSON", R"({"ip_addr":" 198.51.100.4 "})",
       "198.51.100.4"},
      {"non-string values passed over", "application/json", R"({"ip":123,"ipAddress":"198.51.100.5"})",
       "198.51.100.5"},
      {"json type with a plain body", "application/json", "198.51.100.10\n", "198.51.100.10"},
      {"json array is not an object", "application/json", R"(["198.51.100.11"])", ""},
      {"object without a public value", "application/json", R"({"ip":"192.168.0.1","other":"198.51.100.12"})", ""},
      {"plain text, IPv6 upper case with blanks", "text/plain", " 2001:DB8::1\n", "2001:db8::1"},
      {"plain text, carrier-grade NAT", "text/plain", "100.64.1.1", "100.64.1.1"},
      {"plain type is never decoded as json", "text/plain", R"({"ip":"198.51.100.13"})", ""},
      {"no content type", "", "198.51.100.14", "198.51.100.14"},
      {"plain private address", "text/plain", "192.168.1.1", ""},
      {"html error page", "text/html", "<html>502 Bad Gateway</html>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractPublicIP(c.content_type, c.body), c.want) << c.name;
}

class PublicIPOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback must not be sent through a proxy the environment may name.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }
  PublicIPConfig config(std::vector<std::string> endpoints) {
    PublicIPConfig cfg;
    cfg.Endpoints = std::move(endpoints);
    return cfg;
  }
  EchoServer server_;
};

TEST_F(PublicIPOverHTTP, BothContentTypesAndTheAcceptHeader) {
  server_.Set("/json", {200, "application/json; charset=utf-8", R"({"ip":"10.1.2.3","address":"203.0.113.7"})"});
  server_.Set("/ip", {200, "text/plain", " 2001:DB8::1\n"});
  auto r = discover(Background(), config({server_.URL("/json")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "203.0.113.7");
  r = discover(Background(), config({server_.URL("/ip")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "2001:db8::1");
  for (const auto& a : server_.Accepts()) EXPECT_EQ(a, "application/json");
  EXPECT_EQ(server_.Accepts().size(), 2u);
}

TEST_F(PublicIPOverHTTP, FailingEndpointsFallThroughInOrder) {
  testutil::RefusedPort refused;
  server_.Set("/error", {500, "text/plain", "198.51.100.1"});
  server_.Set("/private", {200, "text/plain", "192.168.1.1"});
  server_.Set("/good", {200, "text/plain", "198.51.100.2\n"});
  auto r = discover(Background(), config({refused.URL() + "/",
                                                   server_.URL("/error"), server_.URL("/private"),
                                                   server_.URL("/good")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "198.51.100.2");

  r = discover(Background(), config({server_.URL("/error"), server_.URL("/private")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "public ip lookup failed");
}

TEST_F(PublicIPOverHTTP, ReadsAtMost64Bytes) {
  // Whole, the body is not an address; its first 64 bytes, trimmed, are.
  std::string padded = "203.0.113.9" + std::string(60, ' ') + "trailing words";
  server_.Set("/padded", {200, "text/plain", padded});
  // A JSON reply longer than the bound is cut, fails to decode, and is not an address as text.
  std::string long_json = R"({"ip":"203.0.113.10","note":")" + std::string(80, 'x') + R"("})";
  server_.Set("/long-json", {200, "application/json", long_json});
  server_.Set("/big", {200, "text/plain", std::string(4 << 20, 'y')});
  server_.Set("/good", {200, "text/plain", "198.51.100.3"});

  auto r = discover(Background(), config({server_.URL("/padded")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "203.0.113.9");

  r = discover(Background(), config({server_.URL("/long-json"), server_.URL("/big"), server_.URL("/good")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "198.51.100.3");

  PublicIPConfig wide = config({server_.URL("/long-json")});
  wide.MaxBodyBytes = 4096;  // the same reply read whole does decode: the bound is what rejected it
  r = discover(Background(), wide);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "203.0.113.10");
}

TEST_F(PublicIPOverHTTP, SlowEndpointIsAbandonedAtTheTimeout) {
  server_.Set("/slow", {200, "text/plain", "203.0.113.50", 3s});
  server_.Set("/good", {200, "text/plain", "198.51.100.4"});
  PublicIPConfig cfg = config({server_.URL("/slow"), server_.URL("/good")});
  cfg.Timeout = 300ms;
  auto r = discover(Background(), cfg);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, "198.51.100.4");  // the slow reply would have given 203.0.113.50
}

TEST_F(PublicIPOverHTTP, CallerContextEndsTheLookUp) {
  server_.Set("/slow", {200, "text/plain", "203.0.113.51", 3s});
  server_.Set("/good", {200, "text/plain", "198.51.100.5"});
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto r = discover(ctx, config({server_.URL("/slow"), server_.URL("/good")}));
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "public ip lookup failed");
  EXPECT_EQ(server_.Accepts().size(), 1u);  // the second endpoint was not asked
}

// Echo services over HTTPS on loopback with certificates made here: one whose certificate
// names 127.0.0.1, one whose certificate names another host.
class PublicIPOverTLS : public PublicIPOverHTTP {
 protected:
  void SetUp() override {
    PublicIPOverHTTP::SetUp();
    char tmpl[] = "/tmp/kavro-echo-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const auto& [name, san] : {std::pair{"good", "IP:127.0.0.1"}, std::pair{"other", "DNS:other.example"}}) {
      auto out = testutil::CombinedOutput(
          Background(), {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "1", "-subj", std::string("/CN=") + name, "-addext",
                         std::string("subjectAltName=") + san, "-keyout", dir_ + "/" + name + ".key", "-out",
                         dir_ + "/" + name + ".pem"});
      ASSERT_TRUE(out.ok()) << out.error().text() << *out;
    }
    good_ = std::make_unique<EchoServer>(dir_ + "/good.pem", dir_ + "/good.key");
    other_ = std::make_unique<EchoServer>(dir_ + "/other.pem", dir_ + "/other.key");
    for (auto* s : {good_.get(), other_.get()}) s->Set("/ip", {200, "text/plain", "203.0.113.77\n"});
    server_.Set("/plain", {200, "text/plain", "198.51.100.6"});
  }
  void TearDown() override {
    good_.reset();
    other_.reset();
    for (const char* f : {"good.pem", "good.key", "other.pem", "other.key"}) fs::Remove(dir_ + "/" + f);
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
  std::unique_ptr<EchoServer> good_, other_;
};

TEST_F(PublicIPOverTLS, CertificatesAndHostNamesAreVerified) {
  struct Case {
    const char* name;
    EchoServer* server;
    bool trust_test_ca;
    const char* want;
  };
  const Case cases[] = {
      {"trusted certificate for the address", good_.get(), true, "203.0.113.77"},
      {"certificate unknown to the system's roots", good_.get(), false, "198.51.100.6"},
      {"trusted certificate for another host", other_.get(), true, "198.51.100.6"},
  };
  for (const auto& c : cases) {
    PublicIPConfig cfg = config({c.server->URL("/ip"), server_.URL("/plain")});
    if (c.trust_test_ca) cfg.CAFile = dir_ + (c.server == good_.get() ? "/good.pem" : "/other.pem");
    auto r = discover(Background(), cfg);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kavro::netinfo
