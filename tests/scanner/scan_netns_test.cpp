// The real nmap and ping against a LAN made of network namespaces that the test builds (never
// the machine's own network).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "scanner/scanner.h"
#include "systools/systools.h"
#include "tests/scanner/scan_testutil.h"
#include "tests/testutil/eventually.h"

namespace kavro::scanner {
namespace {

using scantest::TestLAN;

class NetnsScan : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ = std::make_unique<TestLAN>(3);
    if (lan_->scanNS().empty()) GTEST_SKIP() << "network namespaces not permitted: " << lan_->error();
    ASSERT_TRUE(lan_->ok()) << lan_->error();
    saved_ = NmapCommand();
    NmapCommand() = [this](std::vector<std::string> argv) { return lan_->InScanNS(std::move(argv)); };
  }
  void TearDown() override {
    if (saved_) NmapCommand() = saved_;
    lan_.reset();
  }
  std::unique_ptr<TestLAN> lan_;
  CommandFn saved_;
};

TEST_F(NetnsScan, FindsEveryHostWithItsMAC) {
  std::vector<Device> seen;
  auto r = ScanSubnet(Background(), "10.231.0.0/28", "br0", nullptr, [&](const Device& d) { seen.push_back(d); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, seen);  // each host reported once, in the same order
  std::map<std::string, std::string> got;
  for (const auto& d : *r) got[d.IP] = d.MAC;
  got.erase("10.231.0.1");  // the scanner's own address, listed or not depending on "-e"
  std::map<std::string, std::string> want;
  for (size_t i = 0; i < lan_->ips().size(); ++i) want[lan_->ips()[i]] = lan_->macs()[i];
  EXPECT_EQ(got, want);
}

// A /16 keeps nmap busy long after the first hosts are known: they must arrive while it runs,
// and cancelling then kills it.
TEST_F(NetnsScan, HostsStreamWhileNmapRunsThenCancel) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  std::atomic<int> found{0};
  bool nmap_alive_at_first = false;
  std::vector<ProgressUpdate> progress;
  auto r = ScanSubnet(
      ctx, "10.231.0.0/16", "", [&](const ProgressUpdate& u) { progress.push_back(u); },
      [&](const Device& d) {
        if (found == 0) nmap_alive_at_first = !lan_->ScanNSPids().empty();
        if (d.IP != "10.231.0.1") ++found;
        if (found == 3) cancel();
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(found.load(), 3);
  EXPECT_TRUE(nmap_alive_at_first);
  EXPECT_TRUE(r.error() == ErrCanceled()) << r.error().text();
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(progress[0].Message.find("% done"), std::string::npos) << progress[0].Message;
  EXPECT_TRUE(testutil::Eventually([&] { return lan_->ScanNSPids().empty(); }, std::chrono::seconds(1)))
      << "nmap outlived its cancelled scan";
}

TEST_F(NetnsScan, RealPingIntoTheNamespace) {
  auto saved = systools::Runner();
  auto inNS = [this, saved](const Ctx& ctx, const std::vector<std::string>& argv, bool combined,
                             systools::RunDone done) {
    std::vector<std::string> wrapped = {"ip", "netns", "exec", lan_->scanNS()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    saved(ctx, wrapped, combined, std::move(done));
  };
  systools::Runner() = inNS;
  auto up = scantest::WaitPing(Background(), lan_->ips()[0], 1, 1, "br0").first;
  auto absent = scantest::WaitPing(Background(), "10.231.0.200", 1, 1, "auto").first;
  auto unroutable = scantest::WaitPing(Background(), "192.0.2.1", 1, 1, "").first;
  systools::Runner() = saved;
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_TRUE(up->Success);
  EXPECT_TRUE(up->AvgMS.has_value());
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->Success);
  EXPECT_FALSE(absent->AvgMS.has_value());
  ASSERT_TRUE(unroutable) << unroutable.error().text();  // ping ran and failed: no error
  EXPECT_FALSE(unroutable->Success);
}

TEST_F(NetnsScan, RealPortCheck) {
  int fd = lan_->ListenInHost(0, 80);
  ASSERT_GE(fd, 0);
  auto r = scantest::WaitPortCheck(Background(), lan_->ips()[0]);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Open, (std::vector<int64_t>{80}));
  EXPECT_TRUE(r->Filtered.empty());
  // nmap lists the rest only as a count of closed ports.
  EXPECT_TRUE(std::find(r->Closed.begin(), r->Closed.end(), 80) == r->Closed.end());
}

}  // namespace
}  // namespace kavro::scanner
