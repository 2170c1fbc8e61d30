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
    EXPECT_EQ(AbsoluteDir(c.f, c.cwd, c.dir), c.want) << c.cwd << " + " << c.dir;
  }
}

TEST(WithoutLongPathPrefix, DropsOnlyThePrefixOfADriveOrShare) {
  using path::Flavor;
  const struct {
    Flavor f;
    const char* dir;
    const char* want;
  } cases[] = {
      {Flavor::kWindows, "\\\\?\\C:\\Velk", "C:\\Velk"},
      {Flavor::kWindows, "\\\\?\\z:\\tmp\\qm\\", "z:\\tmp\\qm\\"},
      {Flavor::kWindows, "\\\\?\\UNC\\host\\share\\Velk", "\\\\host\\share\\Velk"},
      // Nothing a drive-letter path or a share could stand for: left for
      // CheckWindowsDir to refuse.
      {Flavor::kWindows, "\\\\?\\Volume{1234}\\Velk", "\\\\?\\Volume{1234}\\Velk"},
      {Flavor::kWindows, "\\\\.\\C:\\Velk", "\\\\.\\C:\\Velk"},
      {Flavor::kWindows, "C:\\Velk", "C:\\Velk"},
      {Flavor::kWindows, "\\\\?\\", "\\\\?\\"},
      {Flavor::kPosix, "\\\\?\\C:\\Velk", "\\\\?\\C:\\Velk"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutLongPathPrefix(c.f, c.dir), c.want) << c.dir;
}

// Every element of the install directory is judged by the rule that judges
// archive entries, and the message names the one at fault; so is a name
// between two percent signs anywhere in it.
TEST(CheckWindowsDir, RefusesWhatWindowsWouldTrimOrReadAsADeviceOrAVariable) {
  const struct {
    const char* dir;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"C:\\Users\\Zo\xc3\xab\\Velk & Co (1)", nullptr},
      {"C:\\x\\100% Velk", nullptr},
      {"C:\\x\\%%\\Velk", nullptr},
      {"\\\\host\\share\\Velk", nullptr},
      {"C:\\", nullptr},
      {"C:\\Velk\\..\\a.b\\.\\c", nullptr},
      {"C:\\Velk\\CON\\x",
       "install dir C:\\Velk\\CON\\x cannot be used: \"CON\" is a name Windows "
       "reserves for a device"},
      {"C:\\Velk\\aux.txt", "\"aux.txt\" is a name Windows reserves for a device"},
      {"C:\\nul\\Velk", "\"nul\" is a name Windows reserves"},
      {"C:\\Velk\\com1", "\"com1\" is a name Windows reserves"},
      {"C:\\Velk\\LPT9.log\\x", "\"LPT9.log\" is a name Windows reserves"},
      {"Z:\\tmp\\fresh ", "\"fresh \" is a name ending in a dot or a blank, which Windows drops"},
      {"Z:\\tmp\\fresh.\\Velk", "\"fresh.\" is a name ending in a dot or a blank"},
      {"C:\\Velk\\a:b", "\"a:b\" is a name with a colon"},
      {"C:\\x\\%PATH%\\Velk",
       "install dir C:\\x\\%PATH%\\Velk cannot be used: \"%PATH%\" would "
       "be read as an environment variable when Velk is started"},
      {"C:\\x\\%%a%b", "\"%a%\" would be read as an environment variable"},
      {"C:\\50% off\\or 60%", "\"% off\\\\or 60%\" would be read"},
      {"\\\\.\\C:\\Velk", "install dir \\\\.\\C:\\Velk is a device path"},
      {"\\\\?\\Volume{1234}\\Velk", "is a device path"},
  };
  for (const auto& c : cases) {
    Status st = CheckWindowsDir(path::Flavor::kWindows, c.dir);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << c.dir << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.dir;
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
  }
  // The Linux build takes every name its file system takes.
  EXPECT_TRUE(CheckWindowsDir(path::Flavor::kPosix, "/tmp/CON/fresh ./aux.txt/%PATH%").ok());
}

TEST(CheckBatchDir, LimitCountsUtf16Units) {
  const std::string base = "C:\\" + std::string(kMaxBatchDir - 3, 'd');
  ASSERT_EQ(base.size(), kMaxBatchDir);
  EXPECT_TRUE(CheckBatchDir(base).ok());
  Status st = CheckBatchDir(base + "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "install dir " + base + "x is too long for the launcher (241 characters; at most 240)");

  // "é" is one unit though two bytes; a character beyond the BMP is two.
  const std::string short_by_one = "C:\\" + std::string(kMaxBatchDir - 4, 'd');
  EXPECT_TRUE(CheckBatchDir(short_by_one + "\xc3\xa9").ok());
  EXPECT_EQ(Utf16Length("\xc3\xa9"), 1u);
  EXPECT_EQ(Utf16Length("\xf0\x9f\x98\x80"), 2u);
  EXPECT_FALSE(CheckBatchDir(short_by_one + "\xf0\x9f\x98\x80").ok());
  EXPECT_EQ(Utf16Length("\xff"), 1u);
}

// The bound holds for every path below the install directory that cmd.exe
// handles: Wine's cmd.exe runs a program path of 258 units, not 259.
TEST(CheckBatchDir, LimitLeavesRoomForEveryPathTheScriptUses) {
  const platform::LaunchPaths p = platform::LaunchPathsFor(path::Flavor::kWindows);
  for (const std::string& rel : {p.script, p.interpreter, p.app, p.app_update}) {
    EXPECT_LE(kMaxBatchDir + 1 + Utf16Length(rel), 258u) << rel;
  }
}

}  // namespace
}  // namespace velk::launcher
