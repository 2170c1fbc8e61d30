// Which platform this build installs for and where the application goes by
// default. What lies inside an install directory is in layout.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velk::platform {

// The keys releases are published for.
std::map<std::string, bool> SupportedSet();

// The set's keys in its iteration order.
std::vector<std::string> Keys(const std::map<std::string, bool>& set);

// "<os>-<arch>" of this build, or the unsupported-platform error.
Result<std::string> TargetKey();

// The same check for any key (the build's own is fixed at compile time).
Result<std::string> CheckKey(const std::string& key);

// The edition of the application a build installs, fixed when it is built.
enum class Edition { kClient, kServer };

// "client" or "server": how the build setting and the banner name it.
std::string_view EditionName(Edition edition);

// "Velk Server" or "Velk": the default install folder's name, which also
// names the shortcuts.
std::string FolderName(Edition edition);

// The edition's default install directory.
//   Windows: %LOCALAPPDATA%\<folder>, else %USERPROFILE%\AppData\Local\<folder>
//   Linux:   $XDG_DATA_HOME/<folder>, else $HOME/.local/share/<folder>
Result<std::string> InstallDir(Edition edition);

}  // namespace velk::platform
