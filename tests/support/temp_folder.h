// A temporary folder of the running test's own, named after it, so that
// tests of one program never share one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/path.h"
#include "sys/fs.h"

namespace velk::testing {

// The folder's path, with nothing there yet.
inline std::string FreshTestFolder(std::string_view prefix) {
  const std::string dir = path::Join(
      {std::filesystem::temp_directory_path().string(),
       std::string(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name()});
  EXPECT_TRUE(sys::RemoveAll(dir).ok()) << dir;
  return dir;
}

}  // namespace velk::testing
