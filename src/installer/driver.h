// The installer's one driving routine: flags, build settings, banner,
// manifest, then the installation stages in their fixed order. Only this
// routine decides the exit status; every other part returns errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "installer/build_settings.h"
#include "platform/platform.h"

namespace velk::installer {

// The edition that the build setting Mode names: exactly "client" or
// "server", byte for byte. Anything else is a broken build, refused before
// the run does anything.
Result<platform::Edition> ParseEdition(std::string_view mode);

// Runs the installer; returns the exit status.
int Run(const std::vector<std::string>& args, const BuildSettings& settings);

// Writes "ERROR: <error's text>" and a line feed to standard error and
// gives the exit status of a fatal error: 1, or 130 when the user asked the
// run to end (ErrorKind::kInterrupted).
int Fail(const Error& error);

}  // namespace velk::installer
