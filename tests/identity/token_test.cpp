#include "identity/token.h"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/fs.h"

using namespace kavro;
using namespace kavro::identity;

namespace {
std::string tempStatePath() {
  char t[] = "/tmp/kavro-id-XXXXXX";
  return std::string(::mkdtemp(t)) + "/kavro-agent/state.json";
}
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Token, FirstStartCreatesFileAndSecondCallReusesIt) {
  TokenStore store{tempStatePath(), nullptr};
  auto first = GetOrCreateToken(store);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(std::regex_match(*first, std::regex("agent-[0-9a-f]{32}")));
  EXPECT_EQ(*fs::ReadFile(store.path), "{\"token\":\"" + *first + "\"}");
  EXPECT_EQ(modeOf(store.path), 0600u);
  EXPECT_EQ(modeOf(fs::Dir(store.path)), 0755u);
  auto second = GetOrCreateToken(store);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

TEST(Token, ExistingFileCases) {
  struct Case {
    std::string content;
    std::string want_token;   // exact token, or "new" for a fresh one
    std::string want_error;   // prefix of the error
    bool rewritten;
  } cases[] = {
      {R"({"token":"  agent-x  ","other":1})", "agent-x", "", false},
      {R"({"token":""})", "new", "", true},
      {R"({})", "new", "", true},
      {R"({"token":"   "})", "new", "", true},
      {R"(["agent-x"])", "", "parse agent state: ", false},
      {"plain text", "", "parse agent state: ", false},
      {R"({"token":5})", "", "parse agent state: ", false},
  };
  for (const auto& c : cases) {
    TokenStore store{tempStatePath(), nullptr};
    ASSERT_FALSE(fs::MkdirAll(fs::Dir(store.path), 0755));
    ASSERT_FALSE(fs::WriteFile(store.path, c.content, 0600));
    auto r = GetOrCreateToken(store);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.error().text().rfind(c.want_error, 0), 0u) << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << c.content;
      if (c.want_token == "new") EXPECT_TRUE(std::regex_match(*r, std::regex("agent-[0-9a-f]{32}")));
      else EXPECT_EQ(*r, c.want_token);
    }
    auto after = fs::ReadFile(store.path);
    ASSERT_TRUE(after.ok());
    if (c.rewritten) EXPECT_EQ(*after, "{\"token\":\"" + *r + "\"}");
    else EXPECT_EQ(*after, c.content) << "a file that was not rewritten changed";
  }
}

TEST(Token, FailuresNameTheirStep) {
  TokenStore store{tempStatePath(), [](unsigned char*, size_t) { return Error::New("no entropy"); }};
  auto r = GetOrCreateToken(store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "generate token: no entropy");

  // A directory squatting on the temporary name: the write fails and nothing is replaced.
  TokenStore squat{tempStatePath(), nullptr};
  ASSERT_FALSE(fs::MkdirAll(squat.path + ".tmp", 0755));
  auto w = GetOrCreateToken(squat);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text().rfind("write temp state: ", 0), 0u) << w.error().text();
  EXPECT_FALSE(fs::Exists(squat.path));

  // A read error other than a missing file is returned as it is.
  char t[] = "/tmp/kavro-id-XXXXXX";
  std::string root = ::mkdtemp(t);
  ASSERT_FALSE(fs::WriteFile(root + "/blocker", "", 0644));
  auto b = GetOrCreateToken(TokenStore{root + "/blocker/state.json", nullptr});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "open " + root + "/blocker/state.json: not a directory");
}
