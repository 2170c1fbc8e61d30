// The installer's one driving routine: flags, build settings, banner,
// manifest, then the installation stages in their fixed order.
#pragma once

#include <string>
#include <vector>

namespace velk::installer {

// Runs the installer and returns the process exit status.
int Main(const std::vector<std::string>& args);

}  // namespace velk::installer
