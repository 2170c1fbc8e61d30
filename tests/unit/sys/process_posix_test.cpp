#include <gtest/gtest.h>

#include "sys/process.h"

namespace velk::sys {
namespace {

TEST(RunProgramPosix, ExitStatusDecides) {
  EXPECT_TRUE(RunProgram("true", {}).ok());
  Status st = RunProgram("sh", {"-c", "exit 3"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sh: exit status 3");
  st = RunProgram("sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sh: killed by signal 9");
}

TEST(RunProgramPosix, MissingProgramIsNotFound) {
  Status st = RunProgram("velk-no-such-program", {"x"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(st.error().text(), "velk-no-such-program: executable file not found in $PATH");
}

TEST(RunProgramPosix, ArgumentsArriveWholeAndInputOutputAreTheNullDevice) {
  EXPECT_TRUE(RunProgram("sh", {"-c", "[ \"$1\" = 'a b \"c\"' ] && [ \"$2\" = '' ]", "sh",
                                "a b \"c\"", ""})
                  .ok());
  EXPECT_TRUE(RunProgram("sh", {"-c",
                                "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && "
                                "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]"})
                  .ok());
}

}  // namespace
}  // namespace velk::sys
