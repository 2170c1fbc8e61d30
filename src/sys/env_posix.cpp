/*
 * Passes the C runtime's environment and arguments on byte for byte, with no conversion of their
 * encoding.
 */
#include <cstdlib>

#include "sys/env.h"

namespace velk::sys {

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Result<std::string> HomeDir() {
  std::string home = Getenv("HOME");
  // Getenv gives "" for unset and empty alike.
  if (home.empty()) return Error("$HOME is not defined", ErrorKind::kNotFound);
  return home;
}

}  // namespace velk::sys
