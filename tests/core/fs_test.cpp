#include "core/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace kavro;

TEST(Fs, AtomicWriteReplacesWithMode) {
  char dir[] = "/tmp/kavro-fs-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/nested/deeper/file.json";
  ASSERT_FALSE(fs::MkdirAll(fs::Dir(path), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(path, "one", 0600));
  ASSERT_FALSE(fs::WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*fs::ReadFile(path), "two");
  EXPECT_FALSE(fs::Exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Fs, ReadErrorsAndBound) {
  auto missing = fs::ReadFile("/tmp/kavro-definitely-missing/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(), "open /tmp/kavro-definitely-missing/x: no such file or directory");
  char dir[] = "/tmp/kavro-fs-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string big = std::string(dir) + "/big";
  ASSERT_FALSE(fs::WriteFile(big, std::string(100, 'x'), 0644));
  auto r = fs::ReadFile(big, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::IsNotExist(r.error()));
}

TEST(Fs, PathPieces) {
  EXPECT_EQ(fs::Dir("/etc/kavro-agent/state.json"), "/etc/kavro-agent");
  EXPECT_EQ(fs::Dir("state.json"), ".");
  EXPECT_EQ(fs::Dir("/state.json"), "/");
  EXPECT_EQ(fs::Base("/usr/bin/kproxy"), "kproxy");
}
