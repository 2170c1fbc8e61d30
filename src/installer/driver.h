// The installer's one driving routine: flags, build settings, banner,
// manifest, then the installation stages in their fixed order. Only this
// routine decides the exit status; every other part returns errors.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "installer/build_settings.h"

namespace velk::installer {

// Runs the installer; returns the exit status.
int Run(const std::vector<std::string>& args, const BuildSettings& settings);

// Writes "ERROR: <error's text>" and a line feed to standard error and
// gives the exit status of a fatal error: 1, or 130 when the user asked the
// run to end (ErrorKind::kInterrupted).
int Fail(const Error& error);

}  // namespace velk::installer
