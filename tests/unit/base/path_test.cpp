/*
 * Checks the lexical path functions, which take the flavor as an argument, so Windows rules are
 * tested on any platform. Clean defines the normal form, and the results expected of Join and Dir
 * are in that form too. The tables pair an input with its wanted result and print the input when
 * they differ.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace velk::path {
namespace {

struct Case {
  const char* in;
  const char* want;
};

// Dot-dot removes the element before it, is kept at the front of a relative path and is dropped at
// the root: "a/../../b" gives "../b", but "/../x" gives "/x". A backslash is an ordinary character
// here.
TEST(PathClean, Posix) {
  const Case cases[] = {
      {"", "."},          {".", "."},          {"a/b/", "a/b"},
      {"a//b", "a/b"},    {"a/./b", "a/b"},    {"a/../b", "b"},
      {"a/../../b", "../b"}, {"/../x", "/x"},  {"/", "/"},
      {"../../a", "../../a"}, {"a/b/..", "a"}, {"a\\b", "a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(Flavor::kPosix, c.in), c.want) << c.in;
}

// The drive or UNC share is set aside first, and dot-dot cannot climb past it. "C:" without a
// separator is relative to that drive, hence "C:.". "a/../c:x" needs its leading dot, because a
// bare "c:x" would name a drive.
TEST(PathClean, Windows) {
  const Case cases[] = {
      {"", "."},
      {"C:\\Data\\Local\\", "C:\\Data\\Local"},
      {"C:/a/b", "C:\\a\\b"},
      {"C:\\..\\x", "C:\\x"},
      {"C:", "C:."},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"a/../c:x", ".\\c:x"},
      {"\\x\\\\y", "\\x\\y"},
      {"a\\b/c\\..", "a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(Flavor::kWindows, c.in), c.want) << c.in;
}

TEST(PathJoin, LaterElementsNeverReplaceEarlierOnes) {
  EXPECT_EQ(Join(Flavor::kPosix, {"/dest", "/etc/x"}), "/dest/etc/x");
  // The joined path is cleaned as a whole, so dot-dot in a later element can climb out of the
  // first one.
  EXPECT_EQ(Join(Flavor::kPosix, {"/dest", "../x"}), "/x");
  EXPECT_EQ(Join(Flavor::kPosix, {"", "a", "", "b"}), "a/b");
  // Empty elements are skipped, and with nothing left the result is empty, not the "." that Clean
  // gives.
  EXPECT_EQ(Join(Flavor::kPosix, {"", ""}), "");
  EXPECT_EQ(Join(Flavor::kWindows, {"C:\\dest", "C:\\y"}), "C:\\dest\\C:\\y");
  EXPECT_EQ(Join(Flavor::kWindows, {"C:\\dest", "\\etc\\x"}), "C:\\dest\\etc\\x");
  EXPECT_EQ(Join(Flavor::kWindows, {"C:\\dest", "/etc/x"}), "C:\\dest\\etc\\x");
  EXPECT_EQ(Join(Flavor::kWindows, {"D:\\Apps\\Velk", "python", "python.exe"}),
            "D:\\Apps\\Velk\\python\\python.exe");
  EXPECT_EQ(Join(Flavor::kWindows, {"", "Desktop", "Velk.lnk"}), "Desktop\\Velk.lnk");
  // Two elements must not fuse into a UNC share name.
  EXPECT_EQ(Join(Flavor::kWindows, {"\\", "\\host\\share"}), "\\host\\share");
  EXPECT_EQ(Join(Flavor::kWindows, {"\\\\host\\share", "x"}), "\\\\host\\share\\x");
}

TEST(PathDir, KeepsTheVolume) {
  EXPECT_EQ(Dir(Flavor::kPosix, "/a/b/c"), "/a/b");
  EXPECT_EQ(Dir(Flavor::kPosix, "c"), ".");
  EXPECT_EQ(Dir(Flavor::kPosix, "/c"), "/");
  EXPECT_EQ(Dir(Flavor::kWindows, "C:\\a\\b"), "C:\\a");
  EXPECT_EQ(Dir(Flavor::kWindows, "C:\\a"), "C:\\");
  // The drive stays even when no directory is left, since "." alone would mean the current drive.
  EXPECT_EQ(Dir(Flavor::kWindows, "C:a"), "C:.");
  EXPECT_EQ(Dir(Flavor::kWindows, "\\\\host\\share\\x"), "\\\\host\\share\\");
  EXPECT_EQ(Dir(Flavor::kWindows, "lib/x"), "lib");
}

// The folder a download is created in, from the file's path.
TEST(PathDir, FolderOfAFile) {
  // A trailing separator leaves an empty last element, so "dir/" gives "dir" and not its parent.
  const Case posix[] = {
      {"python.tar.gz", "."}, {"", "."},          {"cache/python.tar.gz", "cache"},
      {"/app.tar.gz", "/"},   {"/", "/"},         {"dir/", "dir"},
      {"a//b", "a"},          {"a\\b/c", "a\\b"}, {"a/b\\c", "a"},
  };
  for (const Case& c : posix) EXPECT_EQ(Dir(Flavor::kPosix, c.in), c.want) << c.in;
  const Case windows[] = {
      {"python.tar.gz", "."},
      {"", "."},
      {"C:\\Users\\me\\.cache\\libs.tar.gz", "C:\\Users\\me\\.cache"},
      {"a\\b/c", "a\\b"},
      {"a/b\\c", "a\\b"},
      {"\\app.tar.gz", "\\"},
      {"C:\\app.tar.gz", "C:\\"},
      {"dir\\", "dir"},
  };
  for (const Case& c : windows) EXPECT_EQ(Dir(Flavor::kWindows, c.in), c.want) << c.in;
}

TEST(PathIsAbs, BothFlavors) {
  EXPECT_TRUE(IsAbs(Flavor::kPosix, "/x"));
  EXPECT_FALSE(IsAbs(Flavor::kPosix, "x/y"));
  EXPECT_TRUE(IsAbs(Flavor::kWindows, "C:\\x"));
  EXPECT_TRUE(IsAbs(Flavor::kWindows, "\\\\h\\s\\x"));
  // Windows needs both a volume and a root: "C:x" depends on the drive's current directory and
  // "\x" on the current drive.
  EXPECT_FALSE(IsAbs(Flavor::kWindows, "C:x"));
  EXPECT_FALSE(IsAbs(Flavor::kWindows, "\\x"));
}

// Only a whole last element equal to "." counts, not a name that starts or ends with a dot.
TEST(PathEndsInDotElement, BothFlavors) {
  for (Flavor f : {Flavor::kPosix, Flavor::kWindows}) {
    EXPECT_TRUE(EndsInDotElement(f, "."));
    EXPECT_TRUE(EndsInDotElement(f, "x/."));
    EXPECT_FALSE(EndsInDotElement(f, "x/.."));
    EXPECT_FALSE(EndsInDotElement(f, "x."));
    EXPECT_FALSE(EndsInDotElement(f, ".x"));
    EXPECT_FALSE(EndsInDotElement(f, ""));
  }
  EXPECT_TRUE(EndsInDotElement(Flavor::kWindows, "C:\\x\\."));
  // On POSIX the backslash does not separate, so this is one element with a longer name.
  EXPECT_FALSE(EndsInDotElement(Flavor::kPosix, "x\\."));
}

}  // namespace
}  // namespace velk::path
