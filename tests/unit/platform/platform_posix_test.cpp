/*
 * Sets environment variables and checks the Linux install folder: XDG_DATA_HOME is used first,
 * then HOME with .local/share, and an empty HOME fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"

namespace velk::platform {
namespace {

TEST(InstallDirLinux, FromXdgDataHomeOrHome) {
  // The trailing slash must not be doubled in the joined path.
  setenv("XDG_DATA_HOME", "/data/", 1);
  EXPECT_EQ(InstallDir(Edition::kClient).value(), "/data/Velk");
  EXPECT_EQ(InstallDir(Edition::kServer).value(), "/data/Velk Server");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/zo\xc3\xab", 1);
  EXPECT_EQ(InstallDir(Edition::kClient).value(), "/home/zo\xc3\xab/.local/share/Velk");
  setenv("HOME", "", 1);
  auto r = InstallDir(Edition::kClient);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "$HOME is not defined");
}

}  // namespace
}  // namespace velk::platform
