#include "core/json.h"

#include <gtest/gtest.h>

using namespace kavro;
using namespace kavro::json;

TEST(Json, NumbersAsPeersExpect) {
  struct Case {
    OrderedJson v;
    std::string out;
  } cases[] = {
      {100.0, "100"}, {42.5, "42.5"}, {0.1, "0.1"}, {int64_t{-7}, "-7"}, {1e21, "1e+21"},
      {1e-7, "1e-7"}, {1234567.0, "1234567"}, {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.v), c.out);
}

TEST(Json, StringsEscapeHtmlAndReplaceInvalidUTF8) {
  OrderedJson v = std::string("<a href=\"x\">&</a>\n\x01\xff\xe2\x80\xa8");
  EXPECT_EQ(Encode(v), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\u0001\ufffd\u2028")");
  EXPECT_EQ(Encode(v, {.escape_html = false, .indent = ""}), R"("<a href=\"x\">&</a>\n\u0001\ufffd\u2028")");
}

TEST(Json, MapsSortRecordsKeepOrder) {
  Json map = {{"zeta", 1}, {"alpha", 2}, {"Beta", 3}};
  EXPECT_EQ(Encode(map), R"({"Beta":3,"alpha":2,"zeta":1})");
  OrderedJson rec = OrderedJson::object();
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(Encode(rec), R"({"zeta":1,"alpha":2})");
  SortKeys(rec);
  EXPECT_EQ(Encode(rec), R"({"alpha":2,"zeta":1})");
}

TEST(Json, IndentedForm) {
  Json v = {{"b", Json::array({1, 2})}, {"a", Json::object()}, {"c", Json::array()}};
  EXPECT_EQ(Encode(v, {.escape_html = true, .indent = "  "}), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

TEST(Json, ParseRejectsGarbageWithoutThrowing) {
  const char* bad[] = {"", "{", "[1,]", "nul", "{\"a\":1} x", "\"\xff\""};
  for (const char* b : bad) {
    auto r = Parse(b);
    EXPECT_FALSE(r.ok()) << b;
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos);
  }
  EXPECT_FALSE(Parse(std::string(200, '[') + std::string(200, ']')).ok());  // too deep
  EXPECT_FALSE(Parse("[1,2,3]", 3).ok());                                   // too long
  auto ok = Parse(" {\"a\": [1, 2.5, \"x\"]} ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(GetString(*ok, "a"), std::nullopt);
  EXPECT_EQ((*ok)["a"][1].get<double>(), 2.5);
}

TEST(Json, TypedLookups) {
  Json v = {{"s", "x"}, {"i", 5}, {"f", 2.0}, {"g", 2.5}, {"b", true}};
  EXPECT_EQ(GetString(v, "s"), "x");
  EXPECT_EQ(GetString(v, "i"), std::nullopt);
  EXPECT_EQ(GetInt(v, "i"), 5);
  EXPECT_EQ(GetInt(v, "f"), 2);
  EXPECT_EQ(GetInt(v, "g"), std::nullopt);
  EXPECT_EQ(GetBool(v, "b"), true);
  EXPECT_EQ(GetBool(Json::array(), "b"), std::nullopt);
}
