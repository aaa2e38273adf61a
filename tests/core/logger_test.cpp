#include "logger/logger.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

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
