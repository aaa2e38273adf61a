#include "core/text.h"

#include <limits>

#include "core/timefmt.h"

#include <gtest/gtest.h>

using namespace kavro;

TEST(Text, FloatForms) {
  struct Case {
    double v;
    std::string g, json;
  } cases[] = {
      {3.3, "3.3", "3.3"},           {1234567, "1.234567e+06", "1234567"}, {100, "100", "100"},
      {0.0001, "0.0001", "0.0001"},  {0.00001, "1e-05", "0.00001"},        {123456, "123456", "123456"},
      {-2.5, "-2.5", "-2.5"},        {0, "0", "0"},                        {1e21, "1e+21", "1e+21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::FormatFloatG(c.v), c.g) << c.v;
    EXPECT_EQ(text::FormatFloatJSON(c.v), c.json) << c.v;
  }
}

TEST(Text, UTF8Repair) {
  EXPECT_EQ(text::ToValidUTF8("ok\xc3\xa9"), "ok\xc3\xa9");
  EXPECT_EQ(text::ToValidUTF8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(text::ToValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");  // truncated sequence
  EXPECT_EQ(text::ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_FALSE(text::ValidUTF8("\xc0\xaf"));  // over-long
}

TEST(Text, SplittingAndNumbers) {
  EXPECT_EQ(text::Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text::Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(text::ParseInt("42"), 42);
  EXPECT_EQ(text::ParseInt("4x"), std::nullopt);
  EXPECT_EQ(text::ParseInt("99999999999999999999"), std::nullopt);
  EXPECT_EQ(text::ParseInt("+7"), 7);
  EXPECT_EQ(text::ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  for (const char* bad : {"+-5", "-+5", "++5", "--5", "+", "-", " 5"}) EXPECT_EQ(text::ParseInt(bad), std::nullopt) << bad;
  EXPECT_EQ(text::ParseFloat("+1.5"), 1.5);
  EXPECT_EQ(text::ParseFloat("+-1.5"), std::nullopt);
  EXPECT_EQ(text::HexDecode("0aFf"), std::string("\x0a\xff", 2));
  EXPECT_EQ(text::HexDecode("0g"), std::nullopt);
}

TEST(TimeFormat, RFC3339Forms) {
  auto t = WallClock::time_point(std::chrono::seconds(1765800000) + std::chrono::milliseconds(120));
  EXPECT_EQ(FormatRFC3339(t, TimeZone::UTC), "2025-12-15T12:00:00Z");
  EXPECT_EQ(FormatRFC3339(t, TimeZone::UTC, TimePrecision::Millis), "2025-12-15T12:00:00.120Z");
  EXPECT_EQ(FormatRFC3339(t, TimeZone::UTC, TimePrecision::NanosTrim), "2025-12-15T12:00:00.12Z");
  auto back = ParseRFC3339("2025-12-15T13:00:00.12+01:00");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(ParseRFC3339("2025-12-15 12:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("garbage").has_value());
}
