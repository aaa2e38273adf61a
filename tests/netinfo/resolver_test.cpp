#include "netinfo/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kavro::netinfo {
namespace {

using namespace std::chrono_literals;

// A resolver whose look-ups and clock the test drives.
class ResolverCache : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.TTL = 300s;
    r_.Now = [this] { return now_; };
    r_.ResolveLANIP = [this](Resolver::AddressDone done) {
      lan_calls_++;
      if (lan_.empty()) return done(Error::New("no lan interface candidate found"));
      done(lan_);
    };
    r_.ResolvePublicIP = [this](const Ctx& ctx, Resolver::AddressDone done) {
      public_calls_++;
      seen_ctx_ = ctx;
      if (public_.empty()) return done(Error::New("public ip lookup failed"));
      done(public_);
    };
  }
  // The addresses, waited for here.
  Info current(const Ctx& ctx) {
    std::promise<Info> p;
    auto f = p.get_future();
    r_.Current(ctx, [&p](Info i) { p.set_value(std::move(i)); });
    return f.get();
  }
  Resolver r_;
  Clock::time_point now_ = Clock::time_point() + 1000h;
  std::string lan_ = "192.168.1.1", public_ = "203.0.113.7";
  int lan_calls_ = 0, public_calls_ = 0;
  Ctx seen_ctx_;
};

TEST_F(ResolverCache, ServesTheCacheWithinTheTimeToLive) {
  auto ctx = Background();
  Info a = current(ctx);
  EXPECT_EQ(a.LANIP, "192.168.1.1");
  EXPECT_EQ(a.PublicIP, "203.0.113.7");
  EXPECT_EQ(seen_ctx_, ctx);
  lan_ = "10.0.0.1";
  now_ += 299s;
  Info b = current(ctx);
  EXPECT_EQ(b.LANIP, "192.168.1.1");
  EXPECT_EQ(lan_calls_, 1);
  EXPECT_EQ(public_calls_, 1);
  now_ += 1s;  // exactly the time-to-live: stale
  EXPECT_EQ(current(ctx).LANIP, "10.0.0.1");
  EXPECT_EQ(lan_calls_, 2);
}

TEST_F(ResolverCache, BothLookUpsFailingKeepsTheOldPair) {
  current(Background());
  lan_.clear();
  public_.clear();
  now_ += 301s;
  Info b = current(Background());
  EXPECT_EQ(b.LANIP, "192.168.1.1");
  EXPECT_EQ(b.PublicIP, "203.0.113.7");
  // The old time stamp stays, so the next call tries again.
  current(Background());
  EXPECT_EQ(lan_calls_, 3);
  lan_ = "192.168.1.2";
  EXPECT_EQ(current(Background()).LANIP, "192.168.1.2");
}

TEST_F(ResolverCache, OneLookUpFailingReplacesThePair) {
  current(Background());
  public_.clear();
  now_ += 301s;
  Info b = current(Background());
  EXPECT_EQ(b.LANIP, "192.168.1.1");
  EXPECT_EQ(b.PublicIP, "");
}

TEST_F(ResolverCache, NoTimeToLiveResolvesEveryTime) {
  for (Duration ttl : {Duration::zero(), Duration(-1s)}) {
    r_.TTL = ttl;
    lan_calls_ = 0;
    current(Background());
    current(Background());
    EXPECT_EQ(lan_calls_, 2);
  }
}

TEST(Resolver, AbsentPartsGiveEmptyFields) {
  Resolver bare;
  std::promise<Info> p;
  auto f = p.get_future();
  bare.Current(Background(), [&p](Info i) { p.set_value(std::move(i)); });
  Info i = f.get();
  EXPECT_EQ(i.LANIP, "");
  EXPECT_EQ(i.PublicIP, "");
  Info none{"x", "y"};
  CurrentOf(nullptr, Background(), [&none](Info i) { none = std::move(i); });
  EXPECT_EQ(none.LANIP, "");
  EXPECT_EQ(json::Encode(ToJSON({"192.168.1.1", "2001:db8::1"})), R"({"lan_ip":"192.168.1.1","public_ip":"2001:db8::1"})");
}

}  // namespace
}  // namespace kavro::netinfo
