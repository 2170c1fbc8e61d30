#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sys/cwd.h"

namespace velk::sys {

Result<std::string> CurrentDir() {
  // Grows until the path fits: a deep directory may exceed PATH_MAX.
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) {
      return Error(std::string("current directory: ") + std::strerror(errno));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace velk::sys
