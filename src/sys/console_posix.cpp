/*
 * Writes to stdout and stderr through their file descriptors and asks the terminal behind them
 * what it can show.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/env.h"

#include "sys/console.h"

namespace velk::sys {

void Write(Stream s, std::string_view utf8) {
  int fd = s == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO;
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    // A signal interrupted the call before any byte was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take only a part: when 4 of 10 bytes go out, the loop continues with the other 6.
    utf8.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<int> Columns(Stream s) {
  int fd = s == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO;
  if (!::isatty(fd)) return std::nullopt;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool TakesCursorMovement(Stream s) {
  int fd = s == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO;
  return ::isatty(fd) && Getenv("TERM") != "dumb";
}

}  // namespace velk::sys
