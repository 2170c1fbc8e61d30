// The launcher: the script that starts the installed application, and the
// shortcuts that point to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace velk::launcher {

// Writes the launch script into `install_dir` (made absolute first, for
// the shortcuts) for `edition`, handing `api_key` to a server build, then
// creates the Desktop and menu shortcuts and prints the closing line. Only
// a script that cannot be written is an error: shortcut failures are
// warnings on standard error.
Status Install(const std::string& install_dir, platform::Edition edition,
               const std::string& api_key);

// Writes this platform's launch script into `folder` (where a run stages
// it before the switch renames it into the install directory), with the
// permission it is to have there.
Status WriteScript(const std::string& folder, platform::Edition edition,
                   const std::string& api_key);

// Writes this platform's uninstall script into `folder`, beside the launch
// script. `owned` names the entries of the install directory that the
// installer makes: the script removes those and nothing else of it.
Status WriteUninstaller(const std::string& folder, platform::Edition edition,
                        const std::vector<std::string>& owned);

// Creates the Desktop and menu shortcuts to the launch script in
// `install_dir` (made absolute first) and prints the closing line. Shortcut
// failures are warnings on standard error, never errors.
Status MakeShortcuts(const std::string& install_dir, platform::Edition edition);

// Whether this platform's launch script can hold `api_key` for `edition`.
// The driver asks at start-up, so that a build with such a key stops
// before anything is downloaded rather than at the last step.
Status CheckKey(platform::Edition edition, const std::string& api_key);

// Whether the launcher can run from `install_dir` at all: on Windows,
// cmd.exe cannot start launch.bat from a folder too deep for its path
// buffers, no program can use a folder whose name Windows trims or reads
// as a device (a trailing dot or blank, CON, "aux.txt"), nor a device
// path, and a "%NAME%" in the path would be expanded on the way to the
// script. The driver asks before anything is created, wiped or
// downloaded. A \\?\ prefix is no fault: the launcher drops it.
Status CheckInstallDir(const std::string& install_dir);

// Whether `text` is, byte for byte, a launch script the launcher writes
// (either system's, either edition's, without a key): what proves that a
// folder without a receipt was installed into by an installer of ours.
bool IsLaunchScriptText(std::string_view text);

}  // namespace velk::launcher
