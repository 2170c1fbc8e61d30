#include <unistd.h>

#include <cerrno>

#include "sys/console.h"

namespace velk::sys {

void Write(Stream s, std::string_view utf8) {
  int fd = s == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO;
  while (!utf8.empty()) {
    ssize_t n = ::write(fd, utf8.data(), utf8.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    utf8.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace velk::sys
