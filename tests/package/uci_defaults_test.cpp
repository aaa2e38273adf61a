// The default UCI file of the package, read as the agent reads it: the file written as
// `uci show kavro-agent` prints it, then through the failover configuration reader. It must give
// the record the command line's defaults give, so that installing the package changes nothing,
// and its commented examples must be options the reader takes.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/failover_runner.h"
#include "cmd/flags.h"
#include "config/config.h"
#include "failover/config.h"
#include "failover/system.h"
#include "tests/testutil/await_done.h"

namespace kavro {
namespace {

struct UCIOption {
  std::string section, name;
  std::vector<std::string> values;  // one for an option, each item for a list
  bool list = false;
};

struct UCIFile {
  std::vector<std::pair<std::string, std::string>> sections;  // name, type
  std::vector<UCIOption> options;
  std::vector<UCIOption> examples;  // "#option ..." and "#list ..." lines of a section
};

// The single-quoted word of a UCI file line ('x' or x).
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

// The subset of the UCI file syntax the package's file uses: config, option and list lines,
// comments and blank lines. Anything else fails the test.
UCIFile readUCIFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  UCIFile f;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind;
    if (kind == "#option" || kind == "#list") {
      std::string name, value;
      words >> name;
      std::getline(words >> std::ws, value);
      if (!f.sections.empty()) f.examples.push_back({f.sections.back().first, name, {unquote(value)}, kind == "#list"});
      continue;
    }
    if (kind.empty() || kind[0] == '#') continue;
    words >> a;
    std::getline(words >> std::ws, b);
    if (kind == "config") {
      f.sections.emplace_back(unquote(b), a);
    } else if ((kind == "option" || kind == "list") && !f.sections.empty()) {
      const std::string& sec = f.sections.back().first;
      bool list = kind == "list";
      auto same = std::find_if(f.options.begin(), f.options.end(),
                               [&](const UCIOption& o) { return o.section == sec && o.name == a; });
      if (list && same != f.options.end()) {
        same->values.push_back(unquote(b));
      } else {
        f.options.push_back({sec, a, {unquote(b)}, list});
      }
    } else {
      ADD_FAILURE() << "unexpected line in " << path << ": " << line;
    }
  }
  return f;
}

// What `uci show kavro-agent` prints for the file: a list on one line, each item quoted.
std::string uciShow(const UCIFile& f) {
  std::string out;
  for (const auto& [name, type] : f.sections) {
    out += "kavro-agent." + name + "=" + type + "\n";
    for (const auto& o : f.options) {
      if (o.section != name) continue;
      out += "kavro-agent." + name + "." + o.name + "=";
      for (size_t i = 0; i < o.values.size(); ++i) out += (i ? " '" : "'") + o.values[i] + "'";
      out += "\n";
    }
  }
  return out;
}

// The record the agent runs with when uci has no "kavro-agent" package: the configuration keys
// at the command line's defaults.
failover::Config flagDefaultRecord() {
  config::Store keys;
  keys.getenv = [](const std::string&) { return std::nullopt; };
  for (const auto& flag : cmd::PersistentFlags()) {
    if (flag.key.empty()) continue;
    config::Value def;
    if (flag.type == cmd::FlagType::StringList) def.list = std::vector<std::string>{};
    else def.scalar = flag.def;
    keys.SetDefault(flag.key, def);
  }
  auto sys = std::make_shared<failover::System>();
  sys->uciShow = [](const Ctx&, const std::string&, failover::OutputFn done) { done(Error::New("exit status 1")); };
  logger::Logger quiet = logger::Logger::Text(-1, logger::Level::Error);
  cmd::FailoverRunnerOptions opts;
  opts.Sys = sys;
  opts.Keys = &keys;
  opts.Log = &quiet;
  return testutil::Await<failover::Config>([&](std::function<void(failover::Config)> done) {
    cmd::loadFailoverConfig(Background(), opts, std::move(done));
  });
}

class UCIDefaults : public ::testing::Test {
 protected:
  UCIFile file_ = readUCIFile(KAVRO_UCI_DEFAULTS);
};

TEST_F(UCIDefaults, GivesTheCommandLineDefaults) {
  ASSERT_EQ(file_.sections.size(), 1u) << "one section, the agent's (low_bandwidth stays an example)";
  EXPECT_EQ(file_.sections[0].second, "agent");
  const failover::Config fromFile = failover::ParseConfig(uciShow(file_));
  EXPECT_EQ(fromFile, flagDefaultRecord()) << uciShow(file_);
  EXPECT_FALSE(fromFile.Enabled);
  EXPECT_FALSE(fromFile.SafetyRebootEnabled);
}

// Switching failover on is one option; it leaves the safety reboot off.
TEST_F(UCIDefaults, FailoverOnLeavesTheRebootOff) {
  UCIFile on = file_;
  auto it = std::find_if(on.options.begin(), on.options.end(),
                         [](const UCIOption& o) { return o.name == "failover_enabled"; });
  ASSERT_NE(it, on.options.end());
  it->values = {"1"};
  const failover::Config cfg = failover::ParseConfig(uciShow(on));
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_FALSE(cfg.SafetyRebootEnabled);
}

// Each failover and safety-reboot configuration key of the command line has its option (or a
// commented example) in the file, under the name the reader knows: the key with "." written "_".
TEST_F(UCIDefaults, HoldsEveryFailoverKey) {
  int keys = 0;
  for (const auto& flag : cmd::PersistentFlags()) {
    if (flag.key.rfind("failover.", 0) != 0 && flag.key.rfind("safety_reboot.", 0) != 0) continue;
    ++keys;
    std::string option = flag.key;
    option[option.find('.')] = '_';
    auto named = [&](const UCIOption& o) { return o.name == option; };
    bool found = std::any_of(file_.options.begin(), file_.options.end(), named) ||
                 std::any_of(file_.examples.begin(), file_.examples.end(), named);
    EXPECT_TRUE(found) << "no option " << option << " for " << flag.key;
  }
  EXPECT_GE(keys, 11);
}

// Each option in the file is one the reader takes: another value there changes the record. A
// misspelt name would be skipped without a word.
TEST_F(UCIDefaults, EveryOptionIsRead) {
  const auto unchanged = failover::ParseConfig(uciShow(file_));
  for (size_t i = 0; i < file_.options.size(); ++i) {
    UCIFile changed = file_;
    UCIOption& o = changed.options[i];
    const std::string v = o.values.front();
    if (o.list) {
      o.values = {"192.0.2.9"};
    } else if (o.name.size() > 8 && o.name.substr(o.name.size() - 8) == "_enabled") {
      o.values = {v == "1" ? "0" : "1"};
    } else if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
      o.values = {std::to_string(std::stoll(v) + 7)};
    } else {
      o.values = {v + ".other"};
    }
    EXPECT_NE(failover::ParseConfig(uciShow(changed)), unchanged)
        << o.name << " set to " << o.values.front() << " is not read";
  }
}

// Each commented example, taken in, changes the record: a misspelt example would teach a name the
// reader skips.
TEST_F(UCIDefaults, EveryExampleIsRead) {
  ASSERT_FALSE(file_.examples.empty());
  const auto unchanged = failover::ParseConfig(uciShow(file_));
  for (const auto& example : file_.examples) {
    UCIFile changed = file_;
    auto same = std::find_if(changed.options.begin(), changed.options.end(), [&](const UCIOption& o) {
      return o.section == example.section && o.name == example.name;
    });
    if (example.list && same != changed.options.end()) same->values.push_back(example.values.front());
    else if (same != changed.options.end()) same->values = example.values;
    else changed.options.push_back(example);
    EXPECT_NE(failover::ParseConfig(uciShow(changed)), unchanged)
        << "example " << example.name << " '" << example.values.front() << "' is not read";
  }
}

}  // namespace
}  // namespace kavro
