#include "logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "tests/testutil/manual_time.h"

using namespace kavro;
using namespace kavro::logger;

namespace {

// Captures what a logger writes to a pipe.
struct Capture {
  int fds[2];
  Capture() { EXPECT_EQ(::pipe(fds), 0); }
  ~Capture() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string read() {
    char buf[8192];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

}  // namespace

TEST(Logger, QuotingRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // printable non-ASCII stays
      {"back\\slash", "back\\slash"},           // a backslash alone needs no quotes
      {"nbsp\xc2\xa0x", "\"nbsp\\u00a0x\""},     // a Unicode space needs quotes
      {"http://x/y?a", "http://x/y?a"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuotedIfNeeded(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(Logger, TextLineFormat) {
  Capture cap;
  Logger l = Logger::Text(cap.fds[1], Level::Info);
  l.Info("Using config file", {{"file", "/etc/kavro-agent.yaml"}, {"count", 3}, {"ok", true},
                               {"error", Error::New("open x: denied")}, {"empty", ""}});
  std::string line = cap.read();
  std::regex re(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="Using config file" )"
                R"(file=/etc/kavro-agent.yaml count=3 ok=true error="open x: denied" empty=""\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(Logger, ThresholdAndChildAttributes) {
  Capture cap;
  Logger l = Logger::Text(cap.fds[1], Level::Info).With({{"component", "failover"}});
  l.Debug("hidden");
  l.Warn("Shown", {{"wan", "wan2"}});
  std::string line = cap.read();
  EXPECT_EQ(line.find("hidden"), std::string::npos);
  EXPECT_NE(line.find("level=WARN msg=Shown component=failover wan=wan2\n"), std::string::npos) << line;
}

TEST(Logger, PlainFormBeforeSetUp) {
  Capture cap;
  Logger l = Logger::Plain(cap.fds[1], Level::Info);
  l.Debug("No config file found or error reading");
  l.Info("Using config file", {{"file", "/etc/kavro-agent.yaml"}});
  std::string line = cap.read();
  std::regex re(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO Using config file file=/etc/kavro-agent.yaml\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(Logger, DurationsAndReals) {
  EXPECT_EQ(Value(std::chrono::milliseconds(1500)).text(), "1.5s");
  EXPECT_EQ(Value(std::chrono::seconds(90)).text(), "1m30s");
  EXPECT_EQ(Value(std::chrono::milliseconds(250)).text(), "250ms");
  EXPECT_EQ(Value(std::chrono::seconds(0)).text(), "0s");
  EXPECT_EQ(Value(2.5).text(), "2.5");
}

namespace {

// Everything written to the capture so far.
std::string drain(Capture& c) {
  ::fcntl(c.fds[0], F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(c.fds[0], buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

}  // namespace

TEST(Logger, ValuesAndLinesAreBounded) {
  // Request values (an address, a path) go into lines whole no longer: each keeps its first
  // 256 bytes and its size, and a line keeps its first 4096 bytes.
  struct Case {
    const char* name;
    std::string value;
    std::string expect;  // the attribute as written
  };
  // Built by appending: GCC 12 warns falsely on "literal" + std::string temporaries here.
  auto join = [](std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
  };
  std::string euro3;
  for (int i = 0; i < 100; ++i) euro3 += "\xE2\x82\xAC";  // 300 bytes of a three-byte character
  const std::vector<Case> cases = {
      {"short", "192.168.1.20", "ip=192.168.1.20"},
      {"at the bound", std::string(256, 'a'), join({"ip=", std::string(256, 'a')})},
      {"900 KB", std::string(900139, 'a'), join({"ip=\"", std::string(256, 'a'), "...(900139 bytes)\""})},
      // Cut where a character ends, never inside one.
      {"multi-byte", euro3, join({"ip=\"", euro3.substr(0, 255), "...(300 bytes)\""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Logger::Text(cap.fds[1], Level::Info).Error("Ping failed", {{"ip", c.value}});
    std::string out = drain(cap);
    ASSERT_EQ(out.back(), '\n');
    EXPECT_NE(out.find(join({" ", c.expect, "\n"})), std::string::npos) << out.substr(0, 400);
    EXPECT_LT(out.size(), 400u);
  }
  Capture cap;
  Attrs many;
  for (int i = 0; i < 40; ++i) many.push_back({join({"k", std::to_string(i)}), std::string(200, 'v')});
  Logger::Text(cap.fds[1], Level::Info).Warn("wide", many);
  std::string out = drain(cap);
  ASSERT_EQ(lines(out).size(), 1u);
  EXPECT_LE(out.size(), 4096u + 32);
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\.\.\.\(\d+ bytes\)\n$)"))) << out.substr(out.size() - 64);
}

TEST(Logger, ABurstOfOneMessageIsWrittenOnceMoreWithItsCount) {
  ManualTime time;
  Bounds b;
  b.time = &time;
  Capture cap;
  Logger l = Logger::Text(cap.fds[1], Level::Info, b);
  for (int i = 0; i < 2381; ++i) l.Warn("Accept failed", {{"n", i}});
  l.Warn("Another warning");
  l.Error("Accept failed", {{"level", "differs"}});  // another level: another message
  auto first = lines(drain(cap));
  ASSERT_EQ(first.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_NE(first[static_cast<size_t>(i)].find(" n=" + std::to_string(i)), std::string::npos);
  EXPECT_NE(first[5].find("Another warning"), std::string::npos);
  EXPECT_NE(first[6].find("level=ERROR"), std::string::npos);

  // Still in the window: counted, not written.
  time.Advance(std::chrono::seconds(9));
  l.Warn("Accept failed", {{"n", 2381}});
  EXPECT_EQ(drain(cap), "");
  // The first record after the window writes the last one left out with the count.
  time.Advance(std::chrono::seconds(1));
  l.Info("Something else");
  auto after = lines(drain(cap));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(std::regex_search(after[0], std::regex(R"(level=WARN msg="Accept failed" n=2381 repeated=2377$)"))) << after[0];
  EXPECT_NE(after[1].find("Something else"), std::string::npos);
  // A new window starts with its own few lines.
  l.Warn("Accept failed", {{"n", 0}});
  EXPECT_EQ(lines(drain(cap)).size(), 1u);
}
