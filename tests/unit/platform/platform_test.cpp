#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/path.h"

namespace velk::platform {
namespace {

TEST(TargetKey, IsTheBuildsOwnAndSupported) {
  auto key = TargetKey();
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(*key, path::kNative == path::Flavor::kWindows ? "windows-amd64" : "linux-amd64");
}

TEST(TargetKey, UnsupportedKeyListsAllFourOnce) {
  auto r = CheckKey("linux-arm64");
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().text();
  EXPECT_EQ(text.rfind("unsupported platform linux-arm64 (only [", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("] are supported)")) << text;
  for (const char* k : {"darwin-arm64", "darwin-amd64", "windows-amd64", "linux-amd64"}) {
    size_t first = text.find(k);
    ASSERT_NE(first, std::string::npos) << k;
    EXPECT_EQ(text.find(k, first + 1), std::string::npos) << k;
  }
}

TEST(Layout, JoinsAndCleans) {
  EXPECT_EQ(FolderName("server"), "Velk Server");
  EXPECT_EQ(FolderName("Server"), "Velk");
  EXPECT_EQ(FolderName("client"), "Velk");
  std::string dir = path::kNative == path::Flavor::kWindows ? "D:\\Apps\\Velk\\" : "/apps/velk/";
  std::string clean = path::Clean(dir);
  EXPECT_EQ(LibsDir(dir), path::Join({clean, "libs"}));
  EXPECT_EQ(AppDir(dir), path::Join({clean, "app"}));
  EXPECT_EQ(AppDir("rel"), path::Join({"rel", "app"}));  // relative stays relative
}

}  // namespace
}  // namespace velk::platform
