#include "socket/endpoint.h"

#include <gtest/gtest.h>

#include <map>

namespace kavro::socket {
namespace {

TEST(ParseURL, SplitsWhatTheHandshakeNeeds) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, host_header, target;
  } cases[] = {
      {"wss://ws.example.net/app/Key?protocol=7&client=js&version=8.4.0-RC2&flash=false", true, "ws.example.net",
       "443", "ws.example.net", "/app/Key?protocol=7&client=js&version=8.4.0-RC2&flash=false"},
      {"ws://127.0.0.1:6001/app/k?protocol=7", false, "127.0.0.1", "6001", "127.0.0.1:6001", "/app/k?protocol=7"},
      {"WS://Host", false, "Host", "80", "Host", "/"},
      {"ws://host?a=%20b", false, "host", "80", "host", "/?a=%20b"},
      {"wss://[::1]:8443/x#frag", true, "::1", "8443", "[::1]:8443", "/x"},
      {"wss://[fe80::1]/p%2Fq", true, "fe80::1", "443", "[fe80::1]", "/p%2Fq"},
  };
  for (const auto& c : cases) {
    auto ep = ParseURL(c.url);
    ASSERT_TRUE(ep.ok()) << c.url << ": " << ep.error().text();
    EXPECT_EQ(ep->secure, c.secure) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
}

TEST(ParseURL, UserInformationBecomesCredentials) {
  auto ep = ParseURL("wss://us%40er:p%3Ass@host/app");
  ASSERT_TRUE(ep.ok());
  EXPECT_TRUE(ep->has_user);
  EXPECT_EQ(ep->user, "us@er");
  EXPECT_EQ(ep->password, "p:ss");
  EXPECT_EQ(ep->host_header, "host");
}

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"wss://user:secret@host:443/app?x=1", "wss://user:xxxxx@host:443/app?x=1"},
      {"wss://us%40er:p%3Ass@host/app", "wss://us%40er:xxxxx@host/app"},
      {"ws://a:b:c@host", "ws://a:xxxxx@host"},
      {"wss://user@host/app", "wss://user@host/app"},
      {"wss://host/app?mail=a@b:c", "wss://host/app?mail=a@b:c"},  // '@' after the authority
      {"wss://host/app", "wss://host/app"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(ParseURL, RejectsWhatCannotBeDialled) {
  for (std::string url : {"https://host/app", "host/app", "ws://", "ws://:80/", "ws://host:99999/", "ws://host:x/",
                          "ws://host:/", "ws://u%zz@host/"}) {
    EXPECT_FALSE(ParseURL(url).ok()) << url;
  }
}

struct ProxyCase {
  std::string name;
  std::string url;
  std::map<std::string, std::string> env;
  std::string want;  // proxy authority, empty for a direct connection, "error" for a failure
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyForTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, FollowsTheEnvironment) {
  const auto& c = GetParam();
  auto ep = ParseURL(c.url);
  ASSERT_TRUE(ep.ok());
  auto env = [&](const std::string& k) -> std::string {
    auto it = c.env.find(k);
    return it == c.env.end() ? "" : it->second;
  };
  auto p = ProxyFor(*ep, env);
  if (c.want == "error") {
    EXPECT_FALSE(p.ok());
    return;
  }
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->has_value() ? (*p)->Authority() : "", c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Env, ProxyForTest,
    ::testing::Values(
        ProxyCase{"none", "wss://panel.example/app", {}, ""},
        ProxyCase{"wss_uses_https_proxy", "wss://panel.example/app", {{"HTTPS_PROXY", "http://px:3128"}, {"HTTP_PROXY", "http://other:1"}}, "px:3128"},
        ProxyCase{"ws_uses_http_proxy", "ws://panel.example/app", {{"HTTPS_PROXY", "http://px:3128"}, {"HTTP_PROXY", "http://other:1"}}, "other:1"},
        ProxyCase{"upper_case_first", "wss://panel.example/", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}}, "up:1"},
        ProxyCase{"lower_case_when_upper_unset", "wss://panel.example/", {{"https_proxy", "low:2"}}, "low:2"},
        ProxyCase{"scheme_defaults_to_http_port_80", "wss://panel.example/", {{"HTTPS_PROXY", "px"}}, "px:80"},
        ProxyCase{"ipv6_proxy", "wss://panel.example/", {{"HTTPS_PROXY", "http://[fd00::1]:8080/"}}, "[fd00::1]:8080"},
        ProxyCase{"loopback_never_proxied", "wss://127.0.0.5:1/", {{"HTTPS_PROXY", "px:1"}}, ""},
        ProxyCase{"localhost_never_proxied", "ws://LocalHost:1/", {{"HTTP_PROXY", "px:1"}}, ""},
        ProxyCase{"no_proxy_star", "wss://panel.example/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "*"}}, ""},
        ProxyCase{"no_proxy_domain_and_subdomain", "wss://ws.panel.example/", {{"HTTPS_PROXY", "px:1"}, {"no_proxy", "other, panel.example"}}, ""},
        ProxyCase{"no_proxy_domain_itself", "wss://panel.example/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "panel.example"}}, ""},
        ProxyCase{"no_proxy_leading_dot_not_itself", "wss://panel.example/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", ".panel.example"}}, "px:1"},
        ProxyCase{"no_proxy_leading_dot_subdomain", "wss://a.panel.example/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", ".panel.example"}}, ""},
        ProxyCase{"no_proxy_suffix_is_not_a_domain", "wss://xpanel.example/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "panel.example"}}, "px:1"},
        ProxyCase{"no_proxy_port_must_match", "wss://panel.example/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "panel.example:8443"}}, "px:1"},
        ProxyCase{"no_proxy_port_matches", "wss://panel.example:8443/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "panel.example:8443"}}, ""},
        ProxyCase{"no_proxy_cidr", "wss://10.1.2.3/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
        ProxyCase{"no_proxy_cidr_outside", "wss://11.1.2.3/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "px:1"},
        ProxyCase{"no_proxy_exact_ip", "wss://192.0.2.7/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "192.0.2.7"}}, ""},
        ProxyCase{"no_proxy_ipv6_cidr", "wss://[fd00::5]/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "fd00::/8"}}, ""},
        ProxyCase{"no_proxy_ipv6_cidr_holds_no_ipv4_host", "wss://10.1.2.3/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "::/0"}}, "px:1"},
        ProxyCase{"no_proxy_cidr_longer_than_the_family", "wss://10.1.2.3/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "10.1.2.3/33"}}, "px:1"},
        ProxyCase{"no_proxy_mapped_entry_is_its_ipv4_address", "wss://10.1.2.3/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "::ffff:10.1.2.3"}}, ""},
        ProxyCase{"no_proxy_mapped_host_is_its_ipv4_address", "wss://[::ffff:10.1.2.3]/", {{"HTTPS_PROXY", "px:1"}, {"NO_PROXY", "10.1.2.3:443"}}, ""},
        ProxyCase{"mapped_loopback_never_proxied", "wss://[::ffff:127.0.0.1]/", {{"HTTPS_PROXY", "px:1"}}, ""},
        ProxyCase{"ipv6_loopback_never_proxied", "wss://[::1]/", {{"HTTPS_PROXY", "px:1"}}, ""},
        ProxyCase{"unsupported_scheme", "wss://panel.example/", {{"HTTPS_PROXY", "socks5://px:1080"}}, "error"},
        ProxyCase{"bad_port", "wss://panel.example/", {{"HTTPS_PROXY", "http://px:http"}}, "error"}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyFor, CredentialsComeFromTheProxyURL) {
  auto ep = ParseURL("wss://panel.example/");
  ASSERT_TRUE(ep.ok());
  auto p = ProxyFor(*ep, [](const std::string& k) { return k == "HTTPS_PROXY" ? "http://me:s%40cret@px:3128" : ""; });
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_TRUE((*p)->has_user);
  EXPECT_EQ((*p)->user, "me");
  EXPECT_EQ((*p)->password, "s@cret");
  EXPECT_EQ((*p)->Authority(), "px:3128");
}

}  // namespace
}  // namespace kavro::socket
