// The proxy's rewrites as text functions: the upstream base, path and query joining, the
// external base, link replacement (with the host boundary), cookies and quoting.
#include "proxy/rewrite.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace kavro::proxy {
namespace {

TEST(ProxyTarget, ParsesWhatAnOperatorTypes) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* hostname;
  };
  for (const Case& c : {
           Case{"192.168.1.20:80", "http", "192.168.1.20:80", "", "", "192.168.1.20"},
           Case{"  192.168.1.20  ", "http", "192.168.1.20", "", "", "192.168.1.20"},
           Case{"https://cam.lan/ui/?x=1", "https", "cam.lan", "/ui/", "x=1", "cam.lan"},
           Case{"http://[fe80::1]:8080/a", "http", "[fe80::1]:8080", "/a", "", "fe80::1"},
           Case{"http://admin@10.0.0.5/", "http", "10.0.0.5", "/", "", "10.0.0.5"},
       }) {
    SCOPED_TRACE(c.in);
    auto t = ParseTarget(c.in);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->query, c.query);
    EXPECT_EQ(t->Hostname(), c.hostname);
  }
  EXPECT_EQ(ParseTarget("   ").error().text(), "target is required");
  EXPECT_EQ(ParseTarget("http:///x").error().text(), "invalid upstream \"http:///x\": missing host");
  EXPECT_FALSE(ParseTarget("http://a b/").ok());
  EXPECT_EQ(ParseTarget("192.168.1.20:80")->String(), "http://192.168.1.20:80");
}

TEST(ProxyTarget, PathsAndQueriesJoinWithOneSeparator) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  for (const Case& c : {Case{"", "/x", "/x"}, Case{"/pre", "/x", "/pre/x"}, Case{"/pre/", "/x", "/pre/x"},
                        Case{"/pre", "x", "/pre/x"}, Case{"/pre/", "/", "/pre/"}, Case{"/pre", "/", "/pre/"}}) {
    EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  EXPECT_EQ(JoinQuery("a=1", "b=2"), "a=1&b=2");
  EXPECT_EQ(JoinQuery("", "b=2"), "b=2");
  EXPECT_EQ(JoinQuery("a=1", ""), "a=1");
}

TEST(ProxyRewrite, RefererAndOriginMoveToTheUpstream) {
  Target t = *ParseTarget("https://192.168.1.2:8443");
  EXPECT_EQ(RetargetURL("http://10.0.0.1:41000/settings?tab=2", t), "https://192.168.1.2:8443/settings?tab=2");
  EXPECT_EQ(RetargetURL("http://10.0.0.1:41000", t), "https://192.168.1.2:8443");
  EXPECT_FALSE(RetargetURL("not a url", t).has_value());
  EXPECT_FALSE(RetargetURL("null", t).has_value());
}

TEST(ProxyRewrite, ExternalBaseFromTheForwardedHeaders) {
  EXPECT_EQ(ExternalBase("10.0.0.1:41000", "192.168.1.2", "", 41000), "http://10.0.0.1:41000");
  EXPECT_EQ(ExternalBase("  ", " router.lan:41000 ", "https", 41000), "https://router.lan:41000");
  EXPECT_EQ(ExternalBase("", "", "", 41000), "http://127.0.0.1:41000");
}

TEST(ProxyRewrite, LinksToTheDeviceBecomeTheExternalBase) {
  const std::string base = "http://10.0.0.1:41000";
  Target plain = *ParseTarget("192.168.1.2");
  Target ported = *ParseTarget("192.168.1.2:8080");
  struct Case {
    const char* name;
    const Target* target;
    std::string in;
    std::string want;
  };
  std::string marker(kReplacementMarker);
  const std::vector<Case> cases = {
      {"path", &plain, R"(<a href="http://192.168.1.2/x">)", R"(<a href="http://10.0.0.1:41000/x">)"},
      {"no slash", &plain, R"(<a href="http://192.168.1.2">)", R"(<a href="http://10.0.0.1:41000">)"},
      {"https", &plain, "https://192.168.1.2/a https://192.168.1.2", base + "/a " + base},
      {"relative untouched", &plain, R"(<a href="/x">)", R"(<a href="/x">)"},
      // The host must end where the match ends.
      {"longer address", &plain, "http://192.168.1.20/x http://192.168.1.25", "http://192.168.1.20/x http://192.168.1.25"},
      {"other port", &plain, "http://192.168.1.2:8443/x", "http://192.168.1.2:8443/x"},
      {"longer name", &plain, "http://192.168.1.2.nip.io/ http://192.168.1.2-x", "http://192.168.1.2.nip.io/ http://192.168.1.2-x"},
      {"colon without port", &plain, "see http://192.168.1.2: here", "see " + base + ": here"},
      {"with port first", &ported, "http://192.168.1.2:8080/a http://192.168.1.2:8080 http://192.168.1.2/b",
       base + "/a " + base + " " + base + "/b"},
      {"port that goes on", &ported, "http://192.168.1.2:80801/a", "http://192.168.1.2:80801/a"},
      {"marker from the upstream", &plain, marker + "/z", base + "/z"},
      {"links longer than the base", &plain, "<" + marker + "/a " + marker + "> " + marker,
       "<" + base + "/a " + base + "> " + base},
      {"links shorter than the base", &plain, "a http://192.168.1.2/x b http://192.168.1.2 c",
       "a " + base + "/x b " + base + " c"},
      // What the text says right after a link decides, not what replaced the next one.
      {"links back to back", &plain, "http://192.168.1.2http://192.168.1.2/x", "http://192.168.1.2" + base + "/x"},
      {"marker's start before a link", &plain, marker.substr(0, 19) + "http://192.168.1.2/x",
       marker.substr(0, 19) + base + "/x"},
      {"nothing to replace", &ported, "http:// https:/ http://192.168.1.2:80 ___KAVRO_",
       "http:// https:/ http://192.168.1.2:80 ___KAVRO_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceURLs(c.in, *c.target, base, 41000), c.want) << c.name;
    // In steps of any size, links that straddle a step's end included, the result is the same,
    // whether the text is rewritten where it lies (links longer than the base, or shorter) or
    // built anew (both).
    for (size_t budget : {size_t{1}, size_t{3}, size_t{7}, size_t{20}}) {
      std::string text = c.in;
      URLReplacer r(text, *c.target, base, 41000);
      size_t steps = 0;
      while (!r.Step(budget) && ++steps < 10000) {
      }
      EXPECT_EQ(text, c.want) << c.name << ", steps of " << budget;
      EXPECT_EQ(r.Changed(), c.in != c.want) << c.name;
    }
  }
  // A trailing slash of the base is dropped; an empty base is loopback with the port.
  EXPECT_EQ(ReplaceURLs("http://192.168.1.2/x", plain, "http://10.0.0.1:41000/ ", 41000), base + "/x");
  EXPECT_EQ(ReplaceURLs("http://192.168.1.2/x", plain, "", 41000), "http://127.0.0.1:41000/x");
  // A base that itself names the device is put in once, not read again.
  EXPECT_EQ(ReplaceURLs("http://192.168.1.2/x http://192.168.1.2", plain, "http://192.168.1.2.nip.io", 41000),
            "http://192.168.1.2.nip.io/x http://192.168.1.2.nip.io");
  EXPECT_EQ(ReplaceURLs("a http://192.168.1.2/ b", plain, "https://192.168.1.2", 41000), "a https://192.168.1.2/ b");
}

// A long text is rewritten a bounded stretch at a time: the loop serves others between the
// steps, and the result is the one a single pass gives.
TEST(ProxyRewrite, LongTextsAreRewrittenInBoundedSteps) {
  auto plain = ParseTarget("http://192.168.1.2");
  ASSERT_TRUE(plain.ok());
  const std::string base = "http://10.0.0.1:41000";
  std::string text;
  for (int i = 0; text.size() < (2u << 20); ++i) {
    text += "<a href=\"http://192.168.1.2/items/" + std::to_string(i) + "\">open</a> http://192.168.1.20/ lorem\n";
  }
  text += std::string(1u << 20, 'x');  // a stretch without a link
  const std::string whole = ReplaceURLs(text, *plain, base, 41000);
  ASSERT_NE(whole, text);
  const size_t slice = 64u << 10;
  std::string moved = text;
  URLReplacer r(moved, *plain, base, 41000);
  size_t steps = 1;
  while (!r.Step(slice) && steps < 10000) ++steps;
  EXPECT_TRUE(r.Changed());
  EXPECT_EQ(r.OriginalSize(), text.size());
  EXPECT_TRUE(moved == whole);
  // Moving the text alone takes a step per slice.
  EXPECT_GE(steps, text.size() / slice);

  std::string none = text.substr(text.size() - (1u << 20));
  URLReplacer same(none, *plain, base, 41000);
  // Looking through a text without a link is bounded per step too: no step reads megabytes.
  size_t looks = 1;
  while (!same.Step(slice) && looks < 10000) ++looks;
  EXPECT_GE(looks, none.size() / slice);
  EXPECT_FALSE(same.Changed());
  EXPECT_EQ(none, std::string(1u << 20, 'x'));
}

TEST(ProxyRewrite, CookiesLoseSecureAndHttpOnly) {
  EXPECT_EQ(RelaxCookie("sid=1; Path=/; Secure; HttpOnly"), "sid=1; Path=/");
  EXPECT_EQ(RelaxCookie("sid=1;secure;HTTPONLY; SameSite=Lax"), "sid=1; SameSite=Lax");
  EXPECT_EQ(RelaxCookie("sid=1; Path=/"), "sid=1; Path=/");
}

TEST(ProxyRewrite, QuotesLikeTheNotesShowThem) {
  EXPECT_EQ(text::Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(text::Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(text::Quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace kavro::proxy
