/*
 * Runs small shell commands through RunProgram and checks how their end is reported: exit status,
 * signal or a program that was not found. It also checks what the child receives: signal mask,
 * arguments, input and output.
 */
#include <signal.h>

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

TEST(RunProgramPosix, ChildTakesSignalsTheInstallerBlocks) {
  // The installer blocks the signals to end in its threads; a program it
  // starts must still end on them.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  // A blocked signal stays blocked across fork and exec. If the child kept this mask, the kill
  // would stay pending and the shell would reach `exit 3`.
  Status st = RunProgram("sh", {"-c", "kill -TERM $$; exit 3"});
  // Restored before the assertions, so that a failure cannot leave SIGTERM blocked for later
  // tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sh: killed by signal 15");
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
  // Output is looked up through `$$`, the shell itself, because inside `$(...)` standard output is
  // a pipe.
  EXPECT_TRUE(RunProgram("sh", {"-c",
                                "[ \"$(readlink /proc/self/fd/0)\" = /dev/null ] && "
                                "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ]"})
                  .ok());
}

}  // namespace
}  // namespace velk::sys
