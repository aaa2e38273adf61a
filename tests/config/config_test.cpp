#include "config/config.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/fs.h"

using namespace kavro;
using namespace kavro::config;

namespace {

struct TempDirs {
  std::string root;
  TempDirs() {
    char t[] = "/tmp/kavro-cfg-XXXXXX";
    root = ::mkdtemp(t);
    fs::MkdirAll(root + "/etc", 0755);
    fs::MkdirAll(root + "/cwd", 0755);
  }
  SearchOptions search() const {
    SearchOptions s;
    s.dirs = {root + "/etc", root + "/cwd"};
    return s;
  }
  void write(const std::string& rel, const std::string& content) const {
    ASSERT_FALSE(fs::MkdirAll(fs::Dir(root + "/" + rel), 0755));
    ASSERT_FALSE(fs::WriteFile(root + "/" + rel, content, 0644));
  }
};

std::unique_ptr<Store> storeWithEnv(std::map<std::string, std::string> env) {
  auto s = std::make_unique<Store>();
  s->getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

}  // namespace

TEST(Config, PrecedenceFlagOverEnvOverFileOverDefault) {
  TempDirs d;
  d.write("etc/kavro-agent.yaml", "socket:\n  URL: wss://file\n  client_id: from-file\napi:\n  addr: ':1'\n");
  auto sp = storeWithEnv({{"SOCKET.URL", "wss://env"}, {"SOCKET.CLIENT_ID", ""}});
  Store& s = *sp;
  s.SetDefault("socket.url", {"wss://default", std::nullopt});
  s.SetDefault("socket.client_id", {"", std::nullopt});
  s.SetDefault("api.addr", {":8743", std::nullopt});
  s.SetDefault("failover.check_interval", {"5", std::nullopt});
  ASSERT_TRUE(s.ReadFile("", d.search()).ok());
  EXPECT_EQ(s.GetString("socket.url"), "wss://env");         // env over file
  EXPECT_EQ(s.GetString("socket.client_id"), "from-file");   // empty env counts as unset
  EXPECT_EQ(s.GetString("api.addr"), ":1");                  // file over default
  EXPECT_EQ(s.GetInt("failover.check_interval"), 5);         // default
  s.SetFlag("socket.url", {"wss://flag", std::nullopt});
  EXPECT_EQ(s.GetString("socket.url"), "wss://flag");        // flag over everything
  EXPECT_TRUE(s.IsSet("api.addr"));
  EXPECT_FALSE(s.IsSet("failover.check_interval"));
}

TEST(Config, SearchOrderAndFormats) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want_file;  // relative to the root; empty when nothing is found
    std::string want_url;
  } cases[] = {
      {{}, "", ""},
      {{{"etc/kavro-agent.yaml", "socket: {url: a}"}, {"cwd/kavro-agent.yaml", "socket: {url: b}"}},
       "etc/kavro-agent.yaml", "a"},
      {{{"etc/kavro-agent.json", "{\"socket\": {\"url\": \"json\"}}"}, {"etc/kavro-agent.yaml", "socket: {url: y}"}},
       "etc/kavro-agent.json", "json"},
      {{{"cwd/kavro-agent.yml", "socket:\n  url: c"}}, "cwd/kavro-agent.yml", "c"},
      // Any extension in the list is read as YAML.
      {{{"etc/kavro-agent.ini", "socket:\n  url: ini-but-yaml"}}, "etc/kavro-agent.ini", "ini-but-yaml"},
      {{{"cwd/kavro-agent", "socket:\n  url: bare"}}, "cwd/kavro-agent", "bare"},
      // A directory of the same name (the agent's own state directory /etc/kavro-agent) is
      // not a configuration file: the search goes on to the next directory.
      {{{"etc/kavro-agent/state.json", "{}"}, {"cwd/kavro-agent.yaml", "socket: {url: d}"}},
       "cwd/kavro-agent.yaml", "d"},
      {{{"etc/kavro-agent.yaml/x", "socket: {url: no}"}, {"cwd/kavro-agent", "socket: {url: e}"}},
       "cwd/kavro-agent", "e"},
  };
  for (const auto& c : cases) {
    TempDirs d;
    for (const auto& [f, content] : c.files) d.write(f, content);
    auto sp = storeWithEnv({});
    Store& s = *sp;
    auto r = s.ReadFile("", d.search());
    if (c.want_file.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find("not found"), std::string::npos);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, d.root + "/" + c.want_file);
    }
    EXPECT_EQ(s.GetString("socket.url"), c.want_url);
  }
}

TEST(Config, ExplicitFileAndBrokenFiles) {
  TempDirs d;
  d.write("custom.yaml", "DEBUG: true\nfailover:\n  ping_targets: [9.9.9.9, 1.0.0.1]\n");
  d.write("broken.yaml", "socket: [unclosed\n");
  d.write("custom.toml", "debug = true\n");
  auto sp = storeWithEnv({});
  Store& s = *sp;
  ASSERT_TRUE(s.ReadFile(d.root + "/custom.yaml").ok());
  EXPECT_TRUE(s.GetBool("debug"));  // keys match without regard to case
  EXPECT_EQ(s.GetStringList("failover.ping_targets"), (std::vector<std::string>{"9.9.9.9", "1.0.0.1"}));
  auto bp = storeWithEnv({});
  Store& broken = *bp;
  EXPECT_FALSE(broken.ReadFile(d.root + "/broken.yaml").ok());
  EXPECT_FALSE(broken.ReadFile(d.root + "/missing.yaml").ok());
  auto toml = broken.ReadFile(d.root + "/custom.toml");
  ASSERT_FALSE(toml.ok());
  EXPECT_EQ(toml.error().text(), "unsupported config type \"toml\"");
}

TEST(Config, Conversions) {
  auto sp = storeWithEnv({{"DEBUG", "1"}, {"FAILOVER.PING_TARGETS", "9.9.9.9,1.0.0.1"}, {"N", "0x10"}, {"BAD", "x"}});
  Store& s = *sp;
  EXPECT_TRUE(s.GetBool("debug"));
  EXPECT_EQ(s.GetStringList("failover.ping_targets"), (std::vector<std::string>{"9.9.9.9", "1.0.0.1"}));
  EXPECT_EQ(s.GetInt("n"), 16);
  EXPECT_EQ(s.GetInt("bad"), 0);
  EXPECT_FALSE(s.GetBool("bad"));
  EXPECT_EQ(ParseBool("True"), true);
  EXPECT_EQ(ParseBool("yes"), std::nullopt);
}
