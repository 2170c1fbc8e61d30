// Running an external program.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velk::sys {

// Runs `program` found on the executable search path (on Windows with
// PATHEXT, the way cmd.exe finds it) with `args`, joined into one command
// line by the standard Windows quoting rules where the platform needs one.
// Standard input and output are the null device; standard error is ours.
// Waits for the program; a non-zero exit status is an error.
Status RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace velk::sys
