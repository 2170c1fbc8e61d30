#include <gtest/gtest.h>

#include <string>

#include "launcher/internal.h"
#include "platform/layout.h"

namespace velk::launcher {
namespace {

TEST(AbsoluteDir, BothFlavors) {
  using path::Flavor;
  struct Case {
    Flavor f;
    const char* cwd;
    const char* dir;
    const char* want;
  };
  const Case cases[] = {
      // Absolute: exactly as typed, trailing separator and all.
      {Flavor::kPosix, "/home/u", "/opt/Velk/", "/opt/Velk/"},
      {Flavor::kWindows, "C:\\work", "D:\\Apps\\Velk\\", "D:\\Apps\\Velk\\"},
      {Flavor::kWindows, "C:\\work", "\\\\host\\share\\Velk", "\\\\host\\share\\Velk"},
      // Relative: below the current directory, cleaned.
      {Flavor::kPosix, "/home/u", "My Velk", "/home/u/My Velk"},
      {Flavor::kPosix, "/home/u", "./a/../Velk/", "/home/u/Velk"},
      {Flavor::kPosix, "/", "Velk", "/Velk"},
      {Flavor::kWindows, "C:\\work", "My Velk", "C:\\work\\My Velk"},
      {Flavor::kWindows, "C:\\work", "..\\Velk/x", "C:\\Velk\\x"},
      {Flavor::kWindows, "\\\\host\\share\\w", "Velk", "\\\\host\\share\\w\\Velk"},
      // Rooted without a drive: the current drive's root.
      {Flavor::kWindows, "C:\\work", "\\Velk", "C:\\Velk"},
      {Flavor::kWindows, "\\\\host\\share\\w", "\\Velk", "\\\\host\\share\\Velk"},
      // A drive without a root: that drive's current folder.
      {Flavor::kWindows, "C:\\work", "C:Velk", "C:\\work\\Velk"},
      {Flavor::kWindows, "C:\\work", "c:Velk", "C:\\work\\Velk"},
      {Flavor::kWindows, "C:\\work", "D:Velk", "D:\\Velk"},
      {Flavor::kWindows, "C:\\work", "D:", "D:\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(absoluteDir(c.f, c.cwd, c.dir), c.want) << c.cwd << " + " << c.dir;
  }
}

TEST(CheckBatchDir, LimitCountsUtf16Units) {
  const std::string base = "C:\\" + std::string(kMaxBatchDir - 3, 'd');
  ASSERT_EQ(base.size(), kMaxBatchDir);
  EXPECT_TRUE(checkBatchDir(base).ok());
  Status st = checkBatchDir(base + "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "install dir " + base + "x is too long for the launcher (241 characters; at most 240)");

  // "é" is one unit though two bytes; a character beyond the BMP is two.
  const std::string short_by_one = "C:\\" + std::string(kMaxBatchDir - 4, 'd');
  EXPECT_TRUE(checkBatchDir(short_by_one + "\xc3\xa9").ok());
  EXPECT_EQ(utf16Length("\xc3\xa9"), 1u);
  EXPECT_EQ(utf16Length("\xf0\x9f\x98\x80"), 2u);
  EXPECT_FALSE(checkBatchDir(short_by_one + "\xf0\x9f\x98\x80").ok());
  EXPECT_EQ(utf16Length("\xff"), 1u);
}

// The bound holds for every path below the install directory that cmd.exe
// handles: Wine's cmd.exe runs a program path of 258 units, not 259.
TEST(CheckBatchDir, LimitLeavesRoomForEveryPathTheScriptUses) {
  const platform::LaunchPaths p = platform::LaunchPathsFor(path::Flavor::kWindows);
  for (const std::string& rel : {p.script, p.interpreter, p.app, p.app_update}) {
    EXPECT_LE(kMaxBatchDir + 1 + utf16Length(rel), 258u) << rel;
  }
}

}  // namespace
}  // namespace velk::launcher
