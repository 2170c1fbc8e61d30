// Environment, arguments and the user's home directory.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velk::sys {

// The value of an environment variable as UTF-8; empty when unset.
std::string Getenv(const std::string& name);

// The process's arguments as UTF-8, the program's name first. On Windows
// they come from the wide command line, not from argv.
std::vector<std::string> Arguments(int argc, char** argv);

// The user's home directory: USERPROFILE on Windows ("%userprofile% is not
// defined" when empty), HOME elsewhere ("$HOME is not defined").
Result<std::string> HomeDir();

}  // namespace velk::sys
