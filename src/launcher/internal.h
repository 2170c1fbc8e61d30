// The launcher's pieces. The texts are pure functions compiled on every
// host, so both platforms' scripts are tested everywhere; the installing
// functions exist in the build of their own platform only.
#pragma once

#include <string>

#include "base/error.h"

namespace velk::launcher {

struct ModeNames {
  std::string display;  // "Velk" or "Velk Server": names the shortcuts
  std::string module;   // the Python module the script runs
};

// The edition "server" (exactly) or any other, which is the client.
ModeNames modeNames(const std::string& mode);

// The user's home directory, or the empty text when it cannot be told.
std::string homeDir();

// The API key goes into the script only for a server build with a key.
bool carriesKey(const std::string& mode, const std::string& api_key);

// launch.bat for the edition. The script finds its install directory from
// its own location, so no path is written into it. Fails for a key that a
// batch file cannot hold as one literal value.
Result<std::string> batchScript(const std::string& mode, const std::string& api_key);

// launch.sh for the edition, with the same contract as launch.bat.
Result<std::string> shellScript(const std::string& mode, const std::string& api_key);

// The PowerShell command text that writes one .lnk file, every value inside
// single quotes with its quote characters doubled.
std::string shortcutCommand(const std::string& shortcut, const std::string& target,
                            const std::string& working_dir, const std::string& icon);

// A freedesktop .desktop entry that runs `script` in `working_dir`.
Result<std::string> desktopEntry(const std::string& name, const std::string& script,
                                 const std::string& working_dir, const std::string& icon);

// Runs PowerShell to write one shortcut.
Status makeWindowsShortcut(const std::string& shortcut, const std::string& target,
                           const std::string& working_dir, const std::string& icon);

// The platform's installers; Install calls the one of its build.
Status installWindows(const std::string& install_dir, const std::string& mode,
                      const std::string& api_key);
Status installLinux(const std::string& install_dir, const std::string& mode,
                    const std::string& api_key);

// Writes `data` to `path` with `perm` and prints nothing; errors name the
// file by `label` ("write launch.bat: ...").
Status writeScript(const std::string& path, const std::string& label, const std::string& data,
                   unsigned perm);

// "  warning: could not create shortcut <path>: <error>" on standard error.
void warnShortcut(const std::string& path, const Error& error);

}  // namespace velk::launcher
