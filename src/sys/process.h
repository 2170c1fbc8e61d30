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

// One argument quoted so that the C runtime's command-line parser (and
// CommandLineToArgvW) gives it back unchanged: in double quotes when it is
// empty or holds a blank or a tab, a double quote preceded by a backslash,
// and backslashes doubled where they stand before a double quote or before
// the closing quote.
std::string QuoteWindowsArg(const std::string& arg);

// The arguments quoted one by one and separated by single blanks.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace velk::sys
