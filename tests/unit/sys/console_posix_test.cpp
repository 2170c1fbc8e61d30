#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sys/console.h"

namespace velk::sys {
namespace {

// Puts `fd` in the place of standard error for the life of the object.
class StderrAs {
 public:
  explicit StderrAs(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrAs() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Columns, ATerminalGivesItsWidthAPipeNothing) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);

  struct Case {
    unsigned short cols;
    int want;
  };
  // A terminal that reports no size counts as 80 columns.
  for (Case c : {Case{80, 80}, Case{132, 132}, Case{0, 80}}) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = c.cols;
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &size), 0);
    StderrAs on_terminal(slave);
    EXPECT_EQ(Columns(Stream::kStderr), c.want) << c.cols;
  }
  {
    StderrAs into_pipe(pipe_fds[1]);
    EXPECT_EQ(Columns(Stream::kStderr), std::nullopt);
  }
  for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace velk::sys
