// What the Tuya cloud tests share: one cloud stand-in over HTTPS on loopback for the whole
// suite (its CA trusted by the agent's cloud settings, the four data centres pointed at its
// four listeners), the accounts it knows, and a fresh data directory per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/fs.h"
#include "core/json.h"
#include "core/process.h"
#include "tests/tools/tuya_cloud/cloud_standin.h"
#include "tuya/cache.h"
#include "tuya/cloud.h"
#include "tests/testutil/run_tool.h"

namespace kavro::tuyatest {

// The project credentials of the main account: 53 devices, so the list takes two pages.
inline constexpr const char* kAccessID = "4k7gxnd9srce8wqmvyty";
inline constexpr const char* kAccessSecret = "b3a1f0c6e94d4c0f8e2a7d5b9c1e3f60";
// A second account with three devices, and one with none.
inline constexpr const char* kSmallID = "smallaccount0000000a";
inline constexpr const char* kSmallSecret = "5d1c0e7aa9b84f12b6e03c4f8d2a9e71";
inline constexpr const char* kEmptyID = "emptyaccount0000000b";
inline constexpr const char* kEmptySecret = "0f6b2d9c4e1a4b7c8d3e5f6a7b8c9d0e";
// An account whose list never ends.
inline constexpr const char* kEndlessID = "endlessaccount00000c";
inline constexpr const char* kEndlessSecret = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b";

// The local key of device i of an account: 16 characters that appear nowhere else.
inline std::string LocalKeyOf(const std::string& account, int i) {
  std::string k = "LK" + account.substr(0, 4) + std::to_string(1000000 + i);
  k.resize(16, 'q');
  return k;
}

inline json::Json DevicesOf(const std::string& account, int n) {
  json::Json list = json::Json::array();
  for (int i = 0; i < n; i++) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "a0:b1:c2:00:%02x:%02x", (i / 256) & 0xff, i % 256);
    list.push_back({{"id", "bf" + account.substr(0, 4) + std::to_string(100 + i)},
                    {"name", "Device <" + std::to_string(i) + "> & co"},
                    {"local_key", LocalKeyOf(account, i)},
                    {"mac", mac},
                    {"product_name", "Smart Plug"},
                    {"online", i % 2 == 0},
                    {"ip", "203.0.113." + std::to_string(i % 250)}});
  }
  return list;
}

class CloudFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = tuyacloud::Standin::Start();
    ASSERT_TRUE(s.ok()) << s.error().text();
    cloud_ = std::move(s.value()).release();
    cloud_->AddAccount({kAccessID, kAccessSecret, DevicesOf(kAccessID, 53)});
    cloud_->AddAccount({kSmallID, kSmallSecret, DevicesOf(kSmallID, 3)});
    cloud_->AddAccount({kEmptyID, kEmptySecret, json::Json::array()});
    tuyacloud::Account endless{kEndlessID, kEndlessSecret};
    endless.endless = true;
    cloud_->AddAccount(endless);
  }
  static void TearDownTestSuite() {
    tuya::SetDefaultCloudSettings({});
    delete cloud_;
    cloud_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(cloud_, nullptr);
    tuya::SetDefaultCloudSettings(Settings());
    cloud_->ClearReplies();
    cloud_->ClearRequests();
    char tmpl[] = "/tmp/kavro-tuya-cloud-data-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("KAVRO_AGENT_TUYA_DATA_DIR", dir_.c_str(), 1);
    tuya::InitTuyaDataPaths();
  }
  void TearDown() override {
    ::unsetenv("KAVRO_AGENT_TUYA_DATA_DIR");
    tuya::InitTuyaDataPaths();
    testutil::Output(Background(), {"rm", "-rf", dir_});
    tuya::SetDefaultCloudSettings(Settings());
    tuya::newCloudClientHook() = tuya::NewCloudClient;
  }

  // As at the start of a test: the settings, no canned replies or recorded requests, and an
  // empty data directory.
  void Reset() {
    tuya::SetDefaultCloudSettings(Settings());
    tuya::newCloudClientHook() = tuya::NewCloudClient;
    cloud_->ClearReplies();
    cloud_->ClearRequests();
    testutil::Output(Background(), {"rm", "-rf", dir_});
    ASSERT_FALSE(fs::MkdirAll(dir_, 0700));
  }

  // The four data centres under their own names, reached at the stand-in; its CA trusted.
  static tuya::CloudSettings Settings() {
    tuya::CloudSettings s;
    s.transport.connect_to = cloud_->ConnectTo();
    s.transport.ca_file = cloud_->CAFile();
    return s;
  }

  std::string readData(const std::string& name) {
    auto got = fs::ReadFile(dir_ + "/" + name, 4 << 20);
    return got ? *got : std::string("<unreadable: ") + got.error().text() + ">";
  }
  static int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  static tuyacloud::Standin* cloud_;
  std::string dir_;
};

inline tuyacloud::Standin* CloudFixture::cloud_ = nullptr;

}  // namespace kavro::tuyatest
