/*
 * Tests the guards in front of a recursive delete: root and same-path checks that take the flavor
 * as an argument, and a target check run against the real home directory.
 */
#include "installer/wipe.h"

#include <gtest/gtest.h>

#include "sys/env.h"

namespace velk::installer {
namespace {

using path::Flavor;

TEST(Wipe, RootsAreRecognisedInBothFlavors) {
  EXPECT_TRUE(IsFilesystemRoot(Flavor::kPosix, "/"));
  EXPECT_FALSE(IsFilesystemRoot(Flavor::kPosix, "/home"));
  EXPECT_TRUE(IsFilesystemRoot(Flavor::kWindows, "C:\\"));
  EXPECT_TRUE(IsFilesystemRoot(Flavor::kWindows, "\\\\host\\share\\"));
  // A share's root counts as one with or without its trailing separator.
  EXPECT_TRUE(IsFilesystemRoot(Flavor::kWindows, "\\\\host\\share"));
  EXPECT_FALSE(IsFilesystemRoot(Flavor::kWindows, "C:\\Velk"));
  EXPECT_TRUE(SamePath(Flavor::kWindows, "C:\\Users\\Zo", "c:\\users\\zo\\"));
  EXPECT_FALSE(SamePath(Flavor::kPosix, "/home/zo", "/home/Zo"));
}

TEST(Wipe, RefusesRootAndHomeButNotAnInstallDir) {
  auto home = sys::HomeDir();
  ASSERT_TRUE(home.ok());
  EXPECT_FALSE(CheckWipeTarget(*home).ok());
  // This spelling still names the home directory, so comparing raw strings would let it through.
  EXPECT_FALSE(CheckWipeTarget(*home + "/.").ok());
  EXPECT_FALSE(CheckWipeTarget(path::kNative == Flavor::kWindows ? "C:\\" : "/").ok());
  EXPECT_TRUE(CheckWipeTarget(path::Join({*home, "Velk"})).ok());
}

}  // namespace
}  // namespace velk::installer
