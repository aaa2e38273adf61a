// The proxy rule as the HTTP client applies it to URLs (the rule's cases themselves are tested
// through the socket endpoint, which shares it).
#include "http/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace kavro::http {
namespace {

TEST(ProxyForURL, SchemeSelectsTheVariableAndDefaultPortsReachNoProxy) {
  std::map<std::string, std::string> env = {{"HTTP_PROXY", "plain.proxy:3128"},
                                            {"HTTPS_PROXY", "http://user:p%40ss@tls.proxy:8443"},
                                            {"NO_PROXY", "skip.example:443,.internal"}};
  EnvLookup getenv = [&](const std::string& k) { return env.count(k) ? env[k] : ""; };
  struct Case {
    const char* url;
    const char* proxy;  // "" for none
  };
  for (const Case& c : {
           Case{"http://api.example/x", "plain.proxy:3128"},
           Case{"https://api.example/x", "tls.proxy:8443"},
           Case{"wss://api.example/app", "tls.proxy:8443"},
           Case{"ws://api.example:8080/app", "plain.proxy:3128"},
           Case{"https://skip.example/x", ""},           // NO_PROXY with the scheme's default port
           Case{"https://skip.example:8443/x", "tls.proxy:8443"},
           Case{"http://box.internal/x", ""},
           Case{"http://127.0.0.1:8743/x", ""},          // loopback never goes through a proxy
           Case{"http://[::1]:8743/x", ""},
           Case{"http://localhost/x", ""},
       }) {
    SCOPED_TRACE(c.url);
    auto p = ProxyForURL(c.url, getenv);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->has_value() ? (*p)->Authority() : "", c.proxy);
  }
  auto tls = ProxyForURL("https://api.example/", getenv);
  ASSERT_TRUE(tls.ok() && tls->has_value());
  EXPECT_EQ((*tls)->user, "user");
  EXPECT_EQ((*tls)->password, "p@ss");

  env["HTTPS_PROXY"] = "socks5://tls.proxy:1080";
  auto bad = ProxyForURL("https://api.example/", getenv);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "unsupported proxy scheme \"socks5\"");
}

}  // namespace
}  // namespace kavro::http
