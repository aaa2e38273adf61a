#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/loop.h"
#include "core/process.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tool_runner.h"

namespace kavro::platform {
namespace {

// A stand-in that answers inside the call.
std::function<void(const Ctx&, const std::vector<std::string>&, System::OutputDone)> answering(
    std::function<Result<std::string>(const Ctx&, const std::vector<std::string>&)> answer) {
  return [answer = std::move(answer)](const Ctx& ctx, const std::vector<std::string>& argv,
                                      System::OutputDone done) { done(answer(ctx, argv)); };
}

// Detect's values, waited for.
Info detect(const System& sys) {
  std::promise<Info> got;
  Detect(sys, [&](Info info) { got.set_value(std::move(info)); });
  return got.get_future().get();
}

using namespace std::chrono_literals;

TEST(PlatformParse, PackageArch) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"generic names skipped", "arch all 1\narch x86_64 10\narch noarch 1\n", "x86_64"},
      {"equal priority by byte order", "arch mipsel_24kc 10\narch mips_24kc 10\n", "mips_24kc"},
      {"highest priority wins", "arch mips_24kc 10\narch mipsel_24kc 20\n", "mipsel_24kc"},
      {"priority not a number, four fields", "arch foo bar\narch extra 5 1\narch mipsel_24kc 1\n", "mipsel_24kc"},
      {"only malformed lines", "arch foo bar\narch extra 5 1\n", ""},
      {"other first field", "Arch x86_64 10\nsrc/gz core http://x\n", ""},
      {"white space and carriage returns", "  arch\taarch64_cortex-a53   10\r\n", "aarch64_cortex-a53"},
      {"negative priority still counts", "arch a -5\n", "a"},
      {"empty output", "", ""},
      {"binary garbage", std::string("\0\xff arch\x01", 8), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePackageArch(c.output), c.want) << c.name;
}

TEST(PlatformParse, OpenWrtRelease) {
  struct Case {
    const char* name;
    const char* content;
    const char* want;
  };
  const Case cases[] = {
      {"single quotes", "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='23.05.3'\nDISTRIB_REVISION='r1'\n", "23.05.3"},
      {"double quotes", "DISTRIB_RELEASE=\"22.03.5\"\n", "22.03.5"},
      {"unquoted", "DISTRIB_RELEASE=SNAPSHOT", "SNAPSHOT"},
      {"first line wins", "DISTRIB_RELEASE='1'\nDISTRIB_RELEASE='2'\n", "1"},
      {"no such line", "DISTRIB_ID='OpenWrt'\nDISTRIB_DESCRIPTION='OpenWrt 23.05.3'\n", ""},
      {"indented line does not count", "  DISTRIB_RELEASE='1'\n", ""},
      {"empty value", "DISTRIB_RELEASE=''\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOpenWrtRelease(c.content), c.want) << c.name;
}

TEST(PlatformDetect, FallsBackWhenOpkgFailsOrNamesNothing) {
  System sys;
  sys.ReadFile = [](const std::string&) -> Result<std::string> { return fs::ErrNotExist(); };
  sys.Run = answering([](const Ctx&, const std::vector<std::string>&) -> Result<std::string> {
    return Error::New("exit status 1");
  });
  Info info = detect(sys);
  EXPECT_EQ(info.PackageArch, FallbackArch());
  EXPECT_EQ(info.OpenWrtRelease, "");

  sys.Run = answering([](const Ctx&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string("arch all 1\narch noarch 1\n");
  });
  EXPECT_EQ(detect(sys).PackageArch, FallbackArch());
}

TEST(PlatformDetect, UsesOpkgAndReleaseFile) {
  std::vector<std::string> seen_argv;
  std::string seen_path;
  System sys;
  sys.ReleasePath = "/somewhere/openwrt_release";
  sys.Run = answering([&](const Ctx& ctx, const std::vector<std::string>& argv) -> Result<std::string> {
    seen_argv = argv;
    EXPECT_TRUE(ctx->Deadline().has_value());
    return std::string("arch all 1\narch mipsel_24kc 10\narch noarch 1\n");
  });
  sys.ReadFile = [&](const std::string& path) -> Result<std::string> {
    seen_path = path;
    return std::string("DISTRIB_RELEASE='23.05.3'\n");
  };
  Info info = detect(sys);
  EXPECT_EQ(info.PackageArch, "mipsel_24kc");
  EXPECT_EQ(info.OpenWrtRelease, "23.05.3");
  EXPECT_EQ(seen_argv, (std::vector<std::string>{"opkg", "print-architecture"}));
  EXPECT_EQ(seen_path, "/somewhere/openwrt_release");
}

TEST(PlatformDetect, FallbackMatchesBuildTarget) {
#if defined(__x86_64__) && !defined(__ILP32__)
  EXPECT_EQ(FallbackArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(FallbackArch(), "arm64");
#else
  EXPECT_NE(FallbackArch(), "unknown");
#endif
}

// A stand-in `opkg`, started by the real tool runner in place of the router's.
class OpkgOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavro-opkg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tools_.emplace(dir_);
  }
  void TearDown() override {
    tools_.reset();
    fs::Remove(dir_ + "/opkg");
    ::rmdir(dir_.c_str());
  }
  void writeOpkg(const std::string& script) {
    ASSERT_FALSE(fs::WriteFile(dir_ + "/opkg", "#!/bin/sh\n" + script, 0755));
  }
  System realRunner() {
    System sys = DefaultSystem();
    sys.ReadFile = [](const std::string&) -> Result<std::string> { return fs::ErrNotExist(); };
    return sys;
  }
  std::string dir_;
  std::optional<testutil::StandInTools> tools_;
};

TEST_F(OpkgOnPath, ReadsArchitectureLines) {
  writeOpkg("[ \"$1\" = print-architecture ] || exit 2\n"
            "echo 'arch all 1'; echo 'arch aarch64_generic 10'; echo 'arch noarch 1'\n");
  EXPECT_EQ(detect(realRunner()).PackageArch, "aarch64_generic");
}

TEST_F(OpkgOnPath, NonZeroExitGivesFallback) {
  writeOpkg("echo 'arch aarch64_generic 10'; exit 1\n");
  EXPECT_EQ(detect(realRunner()).PackageArch, FallbackArch());
}

TEST_F(OpkgOnPath, HangingOpkgIsKilledAtTheDeadline) {
  writeOpkg("echo 'arch aarch64_generic 10'\nsleep 60\n");
  System sys = realRunner();
  ASSERT_EQ(sys.OpkgTimeout, 3s);  // the deadline the agent runs with
  auto start = std::chrono::steady_clock::now();
  Info info = detect(sys);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(info.PackageArch, FallbackArch());
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 20s);
}

TEST(PlatformCurrent, DetectsOnceForConcurrentCallers) {
  System& sys = DefaultSystem();
  const System saved = sys;
  int runs = 0;
  System::OutputDone pending;  // the package manager's run, held until the test ends it
  sys.Run = [&](const Ctx&, const std::vector<std::string>&, System::OutputDone done) {
    runs++;
    pending = std::move(done);
  };
  sys.ReadFile = [](const std::string&) -> Result<std::string> { return std::string("DISTRIB_RELEASE='21.02.7'\n"); };
  std::mutex mu;
  std::vector<std::pair<Info, bool>> got;
  auto record = [&](Info info) {
    std::lock_guard lk(mu);
    got.push_back({std::move(info), loop::OnLoop()});
  };
  for (int i = 0; i < 8; i++) Current(record);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(got.empty()) << "nobody gets values before the detection ends";
  }
  ASSERT_TRUE(pending);
  pending(std::string("arch arm_cortex-a7 10\n"));
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        std::lock_guard lk(mu);
        return got.size() == 8;
      },
      std::chrono::seconds(10)));
  for (const auto& [g, on_loop] : got) {
    EXPECT_EQ(g.PackageArch, "arm_cortex-a7");
    EXPECT_EQ(g.OpenWrtRelease, "21.02.7");
    EXPECT_TRUE(on_loop);
  }
  // Known now: handed over inside the call, without another run.
  std::optional<Info> later;
  Current([&](Info info) { later = std::move(info); });
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->PackageArch, "arm_cortex-a7");
  EXPECT_EQ(runs, 1);
  sys = saved;
}

}  // namespace
}  // namespace kavro::platform
