// The update manager's free parts: version order, offer reading, the status file and its
// planted-file defences, the log excerpt, and the helper script run for real (with the opkg and
// init-script stand-ins) on hostile values.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "updater/helper.h"
#include "updater/offer.h"
#include "updater/status.h"
#include "updater/version.h"

namespace kavro::updater {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

TEST(Version, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" v1.2.3 ", "1.2.3"}, {"V1.2.3", "1.2.3"}, {"vV1.2.3", "1.2.3"}, {"Vv1.2", "v1.2"},
      {"vv1", "v1"},         {"", ""},            {"v", ""},             {"1.0.1-104", "1.0.1-104"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeVersion(c.in), c.want) << c.in;
}

TEST(Version, CompareIsAnOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.0.2", "1.0.1-104", 1},
      {"1.0.1-105", "1.0.1-104", 1},
      {"1.0", "1.0.0", 0},
      {"v1.0", "1.0", 0},
      {"1.10", "1.9", 1},
      {"2.1.3a", "2.1.3", 1},   // one leading integer on both sides: the bytes decide
      {"2.1.3b", "2.1.3a", 1},
      {"1.02", "1.2", -1},
      {"1.0-rc1", "1.0-beta", 1},
      {"", "1.0", -1},
      {"1.0", "", 1},
      {"", "", 0},
      {"1..2", "1.2", 0},       // empty pieces are dropped
      {"99999999999999999999999", "99999999999999999999998", 1},  // both saturate: the bytes decide
      {"1.0.0", "1.0.0.1", -1},
      {"git-abc.1", "git-abc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << "not antisymmetric";
  }
  EXPECT_EQ(parseNumericPart("+7x"), 7);  // offers' numbers may carry a sign; version pieces not
  EXPECT_EQ(parseNumericPart("-3"), -3);
  EXPECT_EQ(parseNumericPart("x7"), std::nullopt);
  EXPECT_EQ(parseNumericPart("-"), std::nullopt);
  EXPECT_EQ(partAt({"1"}, 3), "0");
}

// Over every triple of odd versions: a < b and b < c give a < c, a == b and b == c give a == c,
// and swapping a pair negates the result. Signs, letters, leading zeros and saturating numbers
// meet digits here; a sign once counted as part of a number ("1.3" < "1.+5" < "1.+a" < "1.3").
TEST(Version, CompareIsTransitive) {
  const std::vector<std::string> odd = {
      "1.3",  "1.+5", "1.+a", "1.-5", "1.5",  "1.a",   "1.05",  "1.5a", "1.+05", "1.~",  "1.!", "1",
      "1.0",  "",     ".",    "0",    "1.3-rc1", "1.3-+1", "1.3.0", "v1.3", "1.99999999999999999999",
      "1.99999999999999999998", "1.3a", "1.3+", "+", "a", "10", "9", "1.2.3", "1.2.+3",
  };
  EXPECT_EQ(compareVersions("1.3", "1.+5"), 1) << "a sign is no digit: '+' sorts below '3'";
  auto cmp = [](const std::string& a, const std::string& b) { return compareVersions(a, b); };
  for (const auto& a : odd) {
    for (const auto& b : odd) {
      ASSERT_EQ(cmp(a, b), -cmp(b, a)) << a << " vs " << b;
      for (const auto& c : odd) {
        int ab = cmp(a, b), bc = cmp(b, c), ac = cmp(a, c);
        if (ab <= 0 && bc <= 0) ASSERT_LE(ac, 0) << a << " <= " << b << " <= " << c;
        if (ab == 0 && bc == 0) ASSERT_EQ(ac, 0) << a << " == " << b << " == " << c;
        if ((ab < 0 && bc <= 0) || (ab <= 0 && bc < 0)) ASSERT_LT(ac, 0) << a << " < " << b << " <= " << c;
      }
    }
  }
}

json::Json offerMsg(json::Json extra) {
  json::Json m = {{"type", kOfferType}, {"target_version", "2.0.0"}, {"url", "https://example.invalid/p.ipk"}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

TEST(Offer, AcceptedKeysAndValues) {
  auto o = parseOffer(json::Json{{"version", "  "},
                                 {"target_version", 5},
                                 {"latest_version", " v3.1 "},
                                 {"url", ""},
                                 {"download_url", 7},
                                 {"package_url", " http://h/p.ipk "},
                                 {"checksum", "ABCDEF"},
                                 {"min_idle_seconds", "45"},
                                 {"rollout_id", "r1"},
                                 {"release_url", "http://notes"},
                                 {"requested_by", "ops"},
                                 {"force_after", "2026-02-01T10:00:00Z"}});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->Version, "3.1");
  EXPECT_EQ(o->URL, "http://h/p.ipk");
  EXPECT_EQ(o->SHA256, "abcdef");
  EXPECT_EQ(o->MinIdle, 45s);
  EXPECT_EQ(o->RolloutID, "r1");
  EXPECT_EQ(o->NotesURL, "http://notes");
  EXPECT_EQ(o->RequestedBy, "ops");
  ASSERT_TRUE(o->ForceAfter);
  EXPECT_EQ(FormatRFC3339(*o->ForceAfter, TimeZone::UTC), "2026-02-01T10:00:00Z");
  EXPECT_EQ(o->Raw["rollout_id"], "r1");

  EXPECT_EQ(parseOffer(json::Json{{"url", "http://x"}, {"version", 2}}).error().text(), "missing target version");
  EXPECT_EQ(parseOffer(json::Json{{"version", "2"}}).error().text(), "missing package URL");
  EXPECT_EQ(parseOffer(json::Json::array()).error().text(), "missing target version");
  EXPECT_FALSE(parseOffer(offerMsg({{"force_after", "tomorrow"}}))->ForceAfter);

  struct Idle {
    json::Json v;
    Duration want;
  } idles[] = {
      {0, 30s},         {-5, 30s},          {nullptr, 30s},      {120.7, 120s},      {"45", 45s},
      {" 12abc", 12s},  {"abc", 30s},       {true, 30s},         {1e300, std::chrono::seconds(INT32_MAX)},
      {json::Json::array({5}), 30s},        {"-7", 30s},         {"99999999999999999999999", std::chrono::seconds(INT32_MAX)},
  };
  for (const auto& c : idles) {
    SCOPED_TRACE(c.v.dump());
    auto o2 = parseOffer(offerMsg({{"min_idle_seconds", c.v}}));
    ASSERT_TRUE(o2);
    EXPECT_EQ(o2->MinIdle, c.want);
  }
  EXPECT_EQ(parseOffer(offerMsg({}))->MinIdle, 30s);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavro-updater-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string read(const std::string& name) const {
    auto r = fs::ReadFile(path(name));
    return r ? *r : "<" + r.error().text() + ">";
  }
  std::string dir_;
};

using StatusFiles = TempDir;

TEST_F(StatusFiles, EncodeParseAndRefuseGarbage) {
  StatusFile s{"installing", "2.0", "installing update package", "2026-01-01T00:00:00Z", "/tmp/p.ipk", "", "", ""};
  EXPECT_EQ(s.Encode(),
            R"({"phase":"installing","target_version":"2.0","message":"installing update package",)"
            R"("reported_at":"2026-01-01T00:00:00Z","package_path":"/tmp/p.ipk"})");
  auto back = ParseStatus(s.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PackagePath, "/tmp/p.ipk");
  EXPECT_EQ(back->LogPath, "");

  const char* bad[] = {"", "{", "[]", "\"x\"", R"({"phase":5})", R"({"target_version":"1"})", R"({"phase":""})",
                       R"({"phase":"error","message":{"a":1}})"};
  for (const char* b : bad) EXPECT_FALSE(ParseStatus(b)) << b;
  // Bytes that are not UTF-8 in a message do not make the file unreadable.
  auto odd = ParseStatus("{\"phase\":\"error\",\"message\":\"bad \xff byte\"}");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Message, "bad \xef\xbf\xbd byte");
}

TEST_F(StatusFiles, PlantedLinksAreNeitherWrittenThroughNorRead) {
  ASSERT_FALSE(fs::WriteFile(path("victim"), "precious", 0644));
  ASSERT_EQ(::symlink(path("victim").c_str(), path("status.json").c_str()), 0);
  // Read: a link is refused, not followed.
  EXPECT_FALSE(ReadOwnFile(path("status.json"), 1024));
  // Write: the link itself is replaced; its target keeps its content.
  ASSERT_FALSE(WriteReplacing(path("status.json"), "{}", 0600));
  EXPECT_EQ(read("victim"), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(path("status.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read("status.json"), "{}");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator{}), 2);

  auto missing = ReadOwnFile(path("nothing"), 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_FALSE(fs::WriteFile(path("big"), std::string(100, 'x'), 0600));
  EXPECT_FALSE(ReadOwnFile(path("big"), 99));
  EXPECT_FALSE(ReadOwnFile(dir_, 99)) << "a directory";

  // The log: a link is not read either.
  ASSERT_EQ(::symlink(path("victim").c_str(), path("log").c_str()), 0);
  EXPECT_EQ(readLogExcerpt(path("log"), 20), "");
}

TEST_F(StatusFiles, OnlyOwnPackagesAreDeleted) {
  ASSERT_FALSE(fs::MkdirAll(path("sub"), 0755));
  ASSERT_FALSE(fs::WriteFile(path("kavro-agent-update-abc.ipk"), "pkg", 0600));
  ASSERT_FALSE(fs::WriteFile(path("sub/kavro-agent-update-abc.ipk"), "pkg", 0600));
  ASSERT_FALSE(fs::WriteFile(path("other.ipk"), "x", 0600));
  ASSERT_FALSE(fs::WriteFile(path("victim"), "precious", 0600));
  ASSERT_EQ(::symlink(path("victim").c_str(), path("kavro-agent-update-lnk.ipk").c_str()), 0);
  struct Case {
    std::string path;
    bool removed;
  } cases[] = {
      {path("other.ipk"), false},
      {path("sub/kavro-agent-update-abc.ipk"), false},
      {dir_ + "/sub/../kavro-agent-update-abc.ipk", false},
      {dir_ + "//kavro-agent-update-abc.ipk", false},
      {path("kavro-agent-update-.ipk"), false},
      {path("kavro-agent-update-lnk.ipk"), false},  // a link: neither it nor its target
      {"", false},
      {path("kavro-agent-update-abc.ipk"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveOwnPackage(c.path, dir_), c.removed) << c.path;
  EXPECT_TRUE(fs::Exists(path("sub/kavro-agent-update-abc.ipk")));
  EXPECT_EQ(read("victim"), "precious");
  EXPECT_FALSE(fs::Exists(path("kavro-agent-update-abc.ipk")));
}

TEST_F(StatusFiles, LogExcerpt) {
  ASSERT_FALSE(fs::WriteFile(path("log"), "one\r\n\n  two  \r\nthree\n\n", 0600));
  EXPECT_EQ(readLogExcerpt(path("log"), 20), "one\ntwo\nthree");
  EXPECT_EQ(readLogExcerpt(path("log"), 2), "two\nthree");
  EXPECT_EQ(readLogExcerpt(path("log"), 0), "");
  EXPECT_EQ(readLogExcerpt(" ", 5), "");
  EXPECT_EQ(readLogExcerpt(path("missing"), 5), "");
  // A long log is read from its end only, starting at a whole line.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_FALSE(fs::WriteFile(path("big"), big, 0600));
  EXPECT_EQ(readLogExcerpt(path("big"), 2), "line 19998\nline 19999");
  auto all = text::Split(readLogExcerpt(path("big"), 1000000), '\n');
  EXPECT_LT(all.size(), 20000u);
  EXPECT_TRUE(text::HasPrefix(all.front(), "line ")) << all.front();
}

TEST(Helper, ShellQuote) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
}

// The helper script, run for real with /bin/sh: the stand-ins for opkg (first on PATH) and the
// init script (at a path of the test's) take the place of the router's.
class HelperRun : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    tools_ = KAVRO_UPDATER_TOOLS;
    ASSERT_FALSE(fs::WriteFile(path("pkg.ipk"), "package bytes", 0600));
  }
  // Runs the script for values; its exit error.
  Error run(const std::string& version, const std::string& opkg_mode, const std::string& opkg_output = "") {
    if (!opkg_mode.empty()) {
      EXPECT_FALSE(fs::WriteFile(path("opkg-mode"), opkg_mode, 0644));
    }
    if (!opkg_output.empty()) {
      EXPECT_FALSE(fs::WriteFile(path("opkg-output"), opkg_output, 0644));
    }
    HelperValues v;
    v.status_path = path("status.json");
    v.package_path = path("pkg.ipk");
    v.target_version = version;
    v.log_path = path("update.log");
    v.init_script = tools_ + "/kavro-agent-init";
    v.agent_pid = "4242";
    EXPECT_FALSE(fs::WriteFile(path("helper.sh"), HelperScript(v), 0700));
    process::Command c;
    c.argv = {"/bin/sh", path("helper.sh")};
    c.output = process::Output::Combined;
    c.dir = dir_;  // a stray command would leave its traces here
    c.env = {"PATH=" + tools_ + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"),
             "KAVRO_STANDIN_DIR=" + dir_};
    process::RunResult res;
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    Error e = process::Run(ctx, c, &res);
    cancel();
    output_ = res.output;
    return e;
  }
  StatusFile status() {
    auto s = ParseStatus(read("status.json"));
    EXPECT_TRUE(s) << (s ? "" : s.error().text()) << "\n" << read("status.json");
    return s ? *s : StatusFile{};
  }
  // No file appeared that only a run value could have made.
  void expectNothingRan() {
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      EXPECT_TRUE(n != "pwned" && n != "pwned2" && n != "pwned3") << "a value was run: " << n;
    }
  }
  std::string tools_, output_;
};

TEST_F(HelperRun, InstallsThenRestartsTheService) {
  ASSERT_FALSE(run("2.0.0", "ok")) << output_;
  StatusFile s = status();
  EXPECT_EQ(s.Phase, "restarting");
  EXPECT_EQ(s.Message, "restarting agent service");
  EXPECT_EQ(s.TargetVersion, "2.0.0");
  EXPECT_EQ(s.PackagePath, path("pkg.ipk"));
  EXPECT_EQ(s.LogPath, path("update.log"));
  EXPECT_TRUE(ParseRFC3339(s.ReportedAt)) << s.ReportedAt;
  // The helper's own id (a process that has ended now) and the agent's, carried through.
  EXPECT_EQ(s.AgentPID, "4242");
  ASSERT_TRUE(ProcessExists(s.HelperPID).has_value()) << s.HelperPID;
  EXPECT_FALSE(*ProcessExists(s.HelperPID));
  EXPECT_EQ(read("calls.log"), "opkg install " + path("pkg.ipk") + "\ninit restart\n");
  EXPECT_EQ(read("installed.ipk"), "package bytes");
  std::string log = read("update.log");
  EXPECT_NE(log.find("Configuring kavro-agent."), std::string::npos) << log;
  EXPECT_NE(log.find("restarting kavro-agent"), std::string::npos) << log;
}

TEST_F(HelperRun, HostileValuesAreNeitherRunNorBreakTheStatusFile) {
  const std::string version = "2.0'$(touch pwned)`touch pwned2`\"\\\n;touch pwned3 #";
  const std::string output = "E: \"quoted\" back\\slash $(touch pwned) `touch pwned2`\ttab\n\x01\x1f ctl\nlast line";
  EXPECT_TRUE(run(version, "fail", output)) << "opkg failed, so must the helper";
  StatusFile s = status();
  EXPECT_EQ(s.Phase, "error");
  // Control characters (the newline too) became blanks; everything else is kept as written.
  EXPECT_EQ(s.TargetVersion, "2.0'$(touch pwned)`touch pwned2`\"\\ ;touch pwned3 #");
  EXPECT_EQ(s.Message, "E: 'quoted' back\\slash $(touch pwned) `touch pwned2` tab    ctl last line");
  EXPECT_EQ(read("calls.log"), "opkg install " + path("pkg.ipk") + "\n") << "no restart after a failure";
  expectNothingRan();

  // A failure without output still says what failed.
  ASSERT_FALSE(fs::Remove(path("opkg-output")));
  EXPECT_TRUE(run("2.0.0", "quiet-fail"));
  EXPECT_EQ(status().Message, "opkg install failed");
}

TEST_F(HelperRun, PlantedLinksAtTheLogAndStatusPathsAreReplaced) {
  ASSERT_FALSE(fs::WriteFile(path("victim"), "precious", 0644));
  ASSERT_EQ(::symlink(path("victim").c_str(), path("update.log").c_str()), 0);
  ASSERT_EQ(::symlink(path("victim").c_str(), path("status.json").c_str()), 0);
  ASSERT_FALSE(run("2.0.0", "ok")) << output_;
  EXPECT_EQ(read("victim"), "precious");
  EXPECT_EQ(status().Phase, "restarting");
  struct stat st {};
  ASSERT_EQ(::lstat(path("update.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace kavro::updater
