// The update manager's free parts: version order, offer reading, the status file and its
// planted-file defences, the log excerpt, and the helper script run for real (with the opkg and
// init-script stand-ins) on hostile values.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "updater/helper.h"
#include "updater/offer.h"
#include "updater/status.h"
#include "updater/version.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/run_tool.h"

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
        if (ab <= 0 && bc <= 0) {
          ASSERT_LE(ac, 0) << a << " <= " << b << " <= " << c;
        }
        if (ab == 0 && bc == 0) {
          ASSERT_EQ(ac, 0) << a << " == " << b << " == " << c;
        }
        if ((ab < 0 && bc <= 0) || (ab <= 0 && bc < 0)) {
          ASSERT_LT(ac, 0) << a << " < " << b << " <= " << c;
        }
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

TEST(Offer, VerifySecondsDefaultAndRange) {
  struct Case {
    json::Json v;
    int want;
  } cases[] = {
      {nullptr, 600}, {0, 600},   {-30, 600},  {"abc", 600},  {true, 600},     {json::Json::object(), 600},
      {1, 60},        {59, 60},   {60, 60},    {"300", 300},  {" 900s", 900},  {3600, 3600},
      {3601, 3600},   {1e300, 3600}, {"99999999999999999999999", 3600}, {120.9, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    auto o = parseOffer(offerMsg({{"verify_seconds", c.v}}));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->VerifySeconds, c.want);
  }
  EXPECT_EQ(parseOffer(offerMsg({}))->VerifySeconds, 600);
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

// The helper script, run for real by dash and by busybox's sh (on busybox's own tar, awk, sed
// and the rest, as on a router): the stand-ins for opkg (first on PATH, its records in the
// test's folder) and the init script (at a path of the test's) take the place of the router's.
// Before each run the stand-in has installed version 1 of the package, whose files the helper
// saves; the helper's second lasts 20 ms.
struct Shell {
  std::string name;
  std::vector<std::string> argv;
};

class HelperRun : public TempDir, public ::testing::WithParamInterface<Shell> {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    tools_ = KAVRO_UPDATER_TOOLS;
    path_ = tools_ + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    if (GetParam().name == "busybox") {
      if (::access("/usr/bin/busybox", X_OK) != 0 && ::access("/bin/busybox", X_OK) != 0)
        GTEST_SKIP() << "busybox is not installed";
      // The router's tools are busybox's applets.
      ASSERT_FALSE(fs::MkdirAll(path("bb"), 0755));
      for (const char* applet : {"awk", "cat", "cp", "date", "grep", "gzip", "head", "mktemp", "mv", "rm", "sed",
                                 "sleep", "tail", "tar", "touch", "tr", "wc"}) {
        auto bb = testutil::CombinedOutput(Background(), {"sh", "-c", "command -v busybox"});
        ASSERT_TRUE(bb);
        ASSERT_EQ(::symlink(std::string(text::TrimSpace(*bb)).c_str(), path("bb/" + std::string(applet)).c_str()), 0);
      }
      path_ = tools_ + ":" + path("bb") + ":" + path_;
    }
    // Version 1, installed by the stand-in: its agent (incompressible bytes, so that the archive
    // has a size) and a library that version 2 no longer has. Another package's entry is in the
    // status database before it.
    ASSERT_FALSE(fs::MkdirAll(path("opkg"), 0755));
    ASSERT_FALSE(fs::WriteFile(path("opkg/status"),
                               "Package: busybox\nVersion: 1.36.1-1\nStatus: install user installed\n\n", 0644));
    v1_agent_ = randomBytes(256 << 10);
    ASSERT_NO_FATAL_FAILURE(package("v1.ipk", {{"usr/bin/kavro-agent", v1_agent_}, {"usr/lib/libold.so", "old lib"}}));
    ASSERT_FALSE(fs::WriteFile(path("opkg-version"), "1.0.0", 0644));
    process::RunResult res;
    process::Command c;
    c.argv = {tools_ + "/opkg", "install", path("v1.ipk")};
    c.output = process::Output::Combined;
    c.env = env();
    ASSERT_FALSE(testutil::RunWait(Background(), c, &res)) << res.output;
    ASSERT_EQ(read("root/usr/bin/kavro-agent"), v1_agent_);
    v1_list_ = read("opkg/info/kavro-agent.list");
    v1_control_ = read("opkg/info/kavro-agent.control");
    v1_status_ = read("opkg/status");
    ASSERT_NE(v1_status_.find("Package: kavro-agent\nVersion: 1.0.0\n"), std::string::npos) << v1_status_;
    ASSERT_FALSE(fs::Remove(path("calls.log")));
    // Version 2, the package the helper installs.
    ASSERT_NO_FATAL_FAILURE(package("pkg.ipk", {{"usr/bin/kavro-agent", "agent 2"}, {"usr/share/kavro/new", "new"}}));
    ASSERT_FALSE(fs::WriteFile(path("opkg-version"), "2.0.0", 0644));
  }
  static std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : out) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return out;
  }
  // A gzip-compressed tar of files (path, content), as an .ipk's data is.
  void package(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string stage = path("stage-" + name);
    for (const auto& [p, content] : files) {
      ASSERT_FALSE(fs::MkdirAll(stdfs::path(stage + "/" + p).parent_path().string(), 0755));
      ASSERT_FALSE(fs::WriteFile(stage + "/" + p, content, 0755));
    }
    std::vector<std::string> argv = {"tar", "-czf", path(name), "-C", stage};
    for (const auto& f : files) argv.push_back(f.first);
    auto r = testutil::CombinedOutput(Background(), argv);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::vector<std::string> env() const {
    return {"PATH=" + path_, "KAVRO_STANDIN_DIR=" + dir_, "KAVRO_OPKG_DIR=" + path("opkg"),
            "KAVRO_UPDATE_HELPER_SECOND=0.02"};
  }
  HelperValues values(const std::string& version) const {
    HelperValues v;
    v.status_path = path("status.json");
    v.package_path = path("pkg.ipk");
    v.target_version = version;
    v.log_path = path("update.log");
    v.init_script = tools_ + "/kavro-agent-init";
    v.agent_pid = "4242";
    v.opkg_info_dir = path("opkg/info");
    v.opkg_status = path("opkg/status");
    v.archive_path = path("rollback.tar");
    v.lock_path = path("helper.lock");
    v.verify_seconds = 60;
    return v;
  }
  // How the restarted agent behaves: it proves itself (removes the status file once it reads
  // "restarting"), runs without proving itself, or is not running at all.
  enum class Agent { Proves, Silent, Down };

  // Runs the script for values; its exit error. prefix runs before the shell (a namespace).
  Error run(const HelperValues& v, const std::string& opkg_mode, const std::string& opkg_output = "",
            Agent agent = Agent::Proves, std::vector<std::string> prefix = {}) {
    if (!opkg_mode.empty()) {
      EXPECT_FALSE(fs::WriteFile(path("opkg-mode"), opkg_mode, 0644));
    }
    if (!opkg_output.empty()) {
      EXPECT_FALSE(fs::WriteFile(path("opkg-output"), opkg_output, 0644));
    }
    if (agent == Agent::Down) {
      fs::Remove(path("agent.pid"));
    } else {
      EXPECT_FALSE(fs::WriteFile(path("agent.pid"), std::to_string(::getpid()), 0644));
    }
    EXPECT_FALSE(fs::WriteFile(path("helper.sh"), HelperScript(v), 0700));
    process::Command c;
    c.argv = prefix;
    for (const auto& a : GetParam().argv) c.argv.push_back(a);
    c.argv.push_back(path("helper.sh"));
    c.output = process::Output::Combined;
    c.dir = dir_;  // a stray command would leave its traces here
    c.env = env();
    std::atomic<bool> done{false};
    std::thread agentThread;
    if (agent == Agent::Proves) {
      agentThread = std::thread([&] {
        testutil::Eventually(
            [&] {
              auto st = fs::ReadFile(v.status_path);
              if (!st || st->find("\"phase\":\"restarting\"") == std::string::npos) return done.load();
              fs::Remove(v.status_path);
              return true;
            },
            120s, 10ms);
      });
    }
    process::RunResult res;
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    Error e = testutil::RunWait(ctx, c, &res);
    cancel();
    done = true;
    if (agentThread.joinable()) agentThread.join();
    output_ = res.output;
    return e;
  }
  Error run(const std::string& version, const std::string& opkg_mode, const std::string& opkg_output = "",
            Agent agent = Agent::Proves) {
    return run(values(version), opkg_mode, opkg_output, agent);
  }
  StatusFile status() {
    auto s = ParseStatus(read("status.json"));
    EXPECT_TRUE(s) << (s ? "" : s.error().text()) << "\n" << read("status.json");
    return s ? *s : StatusFile{};
  }
  // Version 1 is installed as before: its files byte for byte, opkg's records of it, nothing of
  // version 2.
  void expectVersion1() {
    EXPECT_TRUE(read("root/usr/bin/kavro-agent") == v1_agent_) << "the saved agent is not back";
    EXPECT_EQ(read("root/usr/lib/libold.so"), "old lib");
    EXPECT_FALSE(fs::Exists(path("root/usr/share/kavro/new"))) << "a file only version 2 had stayed";
    EXPECT_EQ(read("opkg/info/kavro-agent.list"), v1_list_);
    EXPECT_EQ(read("opkg/info/kavro-agent.control"), v1_control_);
    EXPECT_EQ(read("opkg/status"), v1_status_);
  }
  // The helper's own files are gone once it has ended.
  void expectCleanedUp() {
    EXPECT_FALSE(fs::Exists(path("rollback.tar"))) << "archive left";
    EXPECT_FALSE(fs::Exists(path("helper.lock"))) << "lock left";
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      EXPECT_FALSE(text::HasPrefix(n, "rollback.tar.")) << "work folder left: " << n;
    }
  }
  // No file appeared that only a run value could have made.
  void expectNothingRan() {
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      EXPECT_TRUE(n != "pwned" && n != "pwned2" && n != "pwned3") << "a value was run: " << n;
    }
  }
  std::string tools_, path_, output_;
  std::string v1_agent_, v1_list_, v1_control_, v1_status_;
};

INSTANTIATE_TEST_SUITE_P(Shells, HelperRun,
                         ::testing::Values(Shell{"dash", {"dash"}}, Shell{"busybox", {"busybox", "sh"}}),
                         [](const auto& info) { return info.param.name; });

TEST_P(HelperRun, ParsesAsPosixShell) {
  HelperValues v = values("2.0'$(x)\"\\");
  v.verify_seconds = 3600;
  ASSERT_FALSE(fs::WriteFile(path("helper.sh"), HelperScript(v), 0700));
  std::vector<std::string> argv = GetParam().argv;
  argv.push_back("-n");
  argv.push_back(path("helper.sh"));
  auto r = testutil::CombinedOutput(Background(), argv);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (r) {
    EXPECT_EQ(*r, "");
  }
}

TEST_P(HelperRun, InstallsRestartsAndKeepsTheVersionThatProvesItself) {
  ASSERT_FALSE(run("2.0.0", "ok")) << output_ << read("update.log");
  // The restarted agent removed the status file; the helper restored nothing.
  EXPECT_FALSE(fs::Exists(path("status.json")));
  EXPECT_EQ(read("calls.log"), "opkg install " + path("pkg.ipk") + "\ninit restart\n");
  EXPECT_EQ(read("installed.ipk"), read("pkg.ipk"));
  EXPECT_EQ(read("root/usr/bin/kavro-agent"), "agent 2");
  EXPECT_FALSE(fs::Exists(path("root/usr/lib/libold.so")));
  EXPECT_NE(read("opkg/status").find("Package: kavro-agent\nVersion: 2.0.0\n"), std::string::npos);
  expectCleanedUp();
  std::string log = read("update.log");
  EXPECT_NE(log.find("saved the running version to " + path("rollback.tar") + " ("), std::string::npos) << log;
  EXPECT_NE(log.find("Configuring kavro-agent."), std::string::npos) << log;
  EXPECT_NE(log.find("restarting kavro-agent"), std::string::npos) << log;
}

TEST_P(HelperRun, StatusWhileTheNewVersionIsVerified) {
  // The restarted agent never proves itself; the status it reads meanwhile says "restarting".
  HelperValues v = values("2.0.0");
  std::string seen;
  std::thread watch([&] {
    testutil::Eventually(
        [&] {
          auto st = fs::ReadFile(v.status_path);
          if (st && st->find("\"phase\":\"restarting\"") != std::string::npos) seen = *st;
          return !seen.empty();
        },
        10s, 5ms);
  });
  EXPECT_TRUE(run(v, "ok", "", Agent::Silent));
  watch.join();
  auto s = ParseStatus(seen);
  ASSERT_TRUE(s) << seen;
  EXPECT_EQ(s->Message, "restarting agent service");
  EXPECT_EQ(s->TargetVersion, "2.0.0");
  EXPECT_EQ(s->PackagePath, path("pkg.ipk"));
  EXPECT_EQ(s->LogPath, path("update.log"));
  EXPECT_TRUE(ParseRFC3339(s->ReportedAt)) << s->ReportedAt;
  // The helper's own id (a process that has ended now) and the agent's, carried through.
  EXPECT_EQ(s->AgentPID, "4242");
  ASSERT_TRUE(ProcessExists(s->HelperPID).has_value()) << s->HelperPID;
  EXPECT_FALSE(*ProcessExists(s->HelperPID));
}

TEST_P(HelperRun, RollsBackAVersionThatDoesNotComeBack) {
  struct Case {
    const char* name;
    Agent agent;
    const char* reason;
  } cases[] = {
      {"not running for 60 s", Agent::Down, "the new version did not start"},
      {"running without a link", Agent::Silent, "no panel link within 60 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(fs::WriteFile(path("calls.log"), "", 0644));
    EXPECT_TRUE(run("2.0.0", "ok", "", c.agent)) << "a rollback ends the helper with a failure";
    StatusFile s = status();
    EXPECT_EQ(s.Phase, "error");
    EXPECT_EQ(s.Message, std::string("update to 2.0.0 rolled back: ") + c.reason) << read("update.log");
    // Installed, restarted, then stopped, restored and started again.
    EXPECT_EQ(read("calls.log"), "opkg install " + path("pkg.ipk") + "\ninit restart\ninit stop\ninit restart\n");
    expectVersion1();
    expectCleanedUp();
    EXPECT_NE(read("update.log").find(std::string("rolled back: ") + c.reason), std::string::npos);
  }
}

TEST_P(HelperRun, OpkgFailureRestoresWhatItHadReplaced) {
  // opkg unpacked version 2 over version 1, then failed.
  EXPECT_TRUE(run("2.0.0", "break-fail", "Collected errors:\n * pkg_run_script: postinst failed"));
  StatusFile s = status();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_NE(s.Message.find("postinst failed"), std::string::npos) << s.Message;
  EXPECT_EQ(read("calls.log"), "opkg install " + path("pkg.ipk") + "\n") << "no restart after a failure";
  expectVersion1();
  expectCleanedUp();
}

TEST_P(HelperRun, NothingIsInstalledWhenTheRunningVersionCannotBeSaved) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no file list", [&] { ASSERT_FALSE(fs::Remove(path("opkg/info/kavro-agent.list"))); },
       "could not save the running version: no file list " + path("opkg/info/kavro-agent.list")},
      {"no status entry",
       [&] { ASSERT_FALSE(fs::WriteFile(path("opkg/status"), "Package: busybox\nVersion: 1\n\n", 0644)); },
       "could not save the running version: no entry for kavro-agent in " + path("opkg/status")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = read("opkg/info/kavro-agent.list");
    auto st = read("opkg/status");
    c.arrange();
    ASSERT_FALSE(fs::WriteFile(path("calls.log"), "", 0644));
    EXPECT_TRUE(run("2.0.0", "ok"));
    StatusFile s = status();
    EXPECT_EQ(s.Phase, "error");
    EXPECT_EQ(s.Message, c.want);
    EXPECT_EQ(read("calls.log"), "") << "installed without a way back";
    EXPECT_TRUE(read("root/usr/bin/kavro-agent") == v1_agent_);
    expectCleanedUp();
    ASSERT_FALSE(fs::WriteFile(path("opkg/info/kavro-agent.list"), list, 0644));
    ASSERT_FALSE(fs::WriteFile(path("opkg/status"), st, 0644));
  }
}

TEST_P(HelperRun, NoRoomForTheArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // The archive's folder is a 64 KiB tmpfs in a mount namespace of the helper's own; the agent
  // to save is 256 KiB of bytes that do not compress.
  ASSERT_FALSE(fs::MkdirAll(path("small"), 0755));
  HelperValues v = values("2.0.0");
  v.archive_path = path("small/rollback.tar");
  std::string shell = text::Join(GetParam().argv, " ");
  Error e = run(v, "ok", "", Agent::Proves,
                {"unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o size=64k tmpfs \"$1\" && shift && exec \"$@\"", "sh", path("small")});
  if (output_.find("mount:") != std::string::npos || output_.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "mount namespaces or tmpfs not permitted: " << output_;
  EXPECT_TRUE(e);
  StatusFile s = status();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_TRUE(text::HasPrefix(s.Message, "could not save the running version: ")) << s.Message;
  EXPECT_NE(s.Message.find("No space left on device"), std::string::npos) << s.Message;
  EXPECT_FALSE(fs::Exists(path("calls.log"))) << read("calls.log");
  EXPECT_TRUE(read("root/usr/bin/kavro-agent") == v1_agent_);
}

TEST_P(HelperRun, OneHelperAtATime) {
  // Held by a live process: the second helper touches nothing (not even the log) and fails.
  ASSERT_FALSE(fs::WriteFile(path("helper.lock"), std::to_string(::getpid()) + "\n", 0600));
  ASSERT_FALSE(fs::WriteFile(path("update.log"), "the first helper's log\n", 0600));
  EXPECT_TRUE(run("2.0.0", "ok"));
  EXPECT_FALSE(fs::Exists(path("calls.log")));
  EXPECT_FALSE(fs::Exists(path("status.json")));
  EXPECT_EQ(read("update.log"), "the first helper's log\n");
  EXPECT_EQ(read("helper.lock"), std::to_string(::getpid()) + "\n") << "another's lock was removed";

  // Left by a helper that has ended: taken over. A link planted at the lock's path is replaced,
  // never written through.
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"stale", [&] { ASSERT_FALSE(fs::WriteFile(path("helper.lock"), "2147483646\n", 0600)); }},
      {"link",
       [&] {
         ASSERT_FALSE(fs::Remove(path("helper.lock")));
         ASSERT_EQ(::symlink(path("victim").c_str(), path("helper.lock").c_str()), 0);
       }},
  };
  ASSERT_FALSE(fs::WriteFile(path("victim"), "precious", 0644));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    fs::Remove(path("calls.log"));
    ASSERT_FALSE(run("2.0.0", "ok")) << output_ << read("update.log");
    EXPECT_EQ(read("calls.log"), "opkg install " + path("pkg.ipk") + "\ninit restart\n");
    EXPECT_EQ(read("victim"), "precious");
    expectCleanedUp();
  }
}

TEST_P(HelperRun, HostileValuesAreNeitherRunNorBreakTheStatusFile) {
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

TEST_P(HelperRun, PlantedLinksAtTheLogStatusAndArchivePathsAreReplaced) {
  ASSERT_FALSE(fs::WriteFile(path("victim"), "precious", 0644));
  ASSERT_EQ(::symlink(path("victim").c_str(), path("update.log").c_str()), 0);
  ASSERT_EQ(::symlink(path("victim").c_str(), path("rollback.tar").c_str()), 0);
  ASSERT_EQ(::symlink(path("victim").c_str(), path("status.json").c_str()), 0);
  // The agent runs without proving itself: the status is read before it would remove it.
  EXPECT_TRUE(run("2.0.0", "ok", "", Agent::Down));
  EXPECT_EQ(read("victim"), "precious");
  EXPECT_EQ(status().Phase, "error");
  expectVersion1();
  struct stat st {};
  ASSERT_EQ(::lstat(path("update.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace kavro::updater
