// The launcher's pieces. The texts are pure functions compiled on every
// host, so both platforms' scripts are tested everywhere; the installing
// functions exist in the build of their own platform only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "platform/platform.h"

namespace velk::launcher {

struct EditionNames {
  std::string display;  // "Velk" or "Velk Server": names the shortcuts
  std::string module;   // the Python module the script runs
};

// The names that the edition's launcher and shortcuts carry.
EditionNames NamesOf(platform::Edition edition);

// The user's home directory, or the empty text when it cannot be told.
std::string UserHome();

// The API key goes into the script only for a server build with a key.
bool CarriesKey(platform::Edition edition, const std::string& api_key);

// launch.bat for the edition. The script finds its install directory from
// its own location, so no path is written into it. Fails for a key that a
// batch file cannot hold as one literal value.
Result<std::string> BatchScript(platform::Edition edition, const std::string& api_key);

// launch.sh for the edition, with the same contract as launch.bat.
Result<std::string> ShellScript(platform::Edition edition, const std::string& api_key);

// The uninstall script for the edition. It removes the `shortcuts`
// (absolute paths), then the entries `owned` of its own folder (names the
// installer makes there), then the folder itself when nothing else is left
// in it; it names what it leaves. launch.bat's sibling first refuses while
// a payload folder cannot be moved (Velk is running), and deletes itself
// last.
std::string UninstallBatch(platform::Edition edition, const std::vector<std::string>& shortcuts,
                           const std::vector<std::string>& owned);
std::string UninstallShell(platform::Edition edition, const std::vector<std::string>& shortcuts,
                           const std::vector<std::string>& owned);

// Where a shortcut goes, what it opens, and (Linux) its permission.
struct ShortcutPlace {
  std::string location;  // the shortcut file, absolute
  std::string target;    // the script's name in the install directory
  unsigned perm = 0644;
};

// The shortcuts of the edition's display name on this platform. A folder
// the system does not tell leaves its shortcut out.
std::vector<ShortcutPlace> ShortcutPlaces(const std::string& display);

// The PowerShell command text that writes one .lnk file, every value inside
// single quotes with its quote characters doubled.
std::string ShortcutCommand(const std::string& shortcut, const std::string& target,
                            const std::string& working_dir, const std::string& icon);

// A freedesktop .desktop entry that runs `script` in `working_dir`.
Result<std::string> DesktopEntry(const std::string& name, const std::string& script,
                                 const std::string& working_dir, const std::string& icon);

// Runs PowerShell to write one shortcut.
Status MakeWindowsShortcut(const std::string& shortcut, const std::string& target,
                           const std::string& working_dir, const std::string& icon);

// `dir` made absolute against the current directory `cwd`, the way the
// system resolves it: an absolute `dir` is returned as it is, anything
// else joined and cleaned. On Windows "\x" lies on the drive of `cwd`, and
// "D:x" below the current folder of drive D, which is `cwd` when that is
// on D and the drive's root otherwise.
std::string AbsoluteDir(path::Flavor f, const std::string& cwd, const std::string& dir);

// The install directory made absolute against the process's current
// directory, without a \\?\ prefix. Shortcuts are opened from wherever the
// desktop runs them, so they must never hold a relative path.
Result<std::string> AbsoluteInstallDir(const std::string& dir);

// The longest install directory, in UTF-16 units, from which cmd.exe can
// run launch.bat. cmd.exe is not long-path aware: every path it handles
// must fit MAX_PATH (260 units with the terminating NUL). The paths it
// needs, for an install directory of D units:
//   - the shortcut's working folder, D, and the script's `cd /d` into
//     app, D + 4: a current directory holds at most MAX_PATH - 2 = 258
//     units (it is stored with a trailing backslash), so D <= 254;
//   - the script itself, D + 11 ("\launch.bat"), at most 259: D <= 248;
//   - the interpreter it starts, D + 18 ("\python\python.exe"). This is
//     the binding one. CreateProcess takes 259 units; Wine's cmd.exe
//     already refuses 259 and runs 258 (measured: an install directory of
//     240 runs, 241 does not). The smaller bound holds on both: D <= 240.
inline constexpr size_t kMaxBatchDir = 240;

// Length in UTF-16 units, as Windows counts a path; an invalid UTF-8 byte
// counts as one.
size_t Utf16Length(std::string_view s);

// Windows flavor: `dir` without the \\?\ prefix that only the long-path
// API takes ("\\?\C:\x" gives "C:\x", "\\?\UNC\h\s\x" gives "\\h\s\x"):
// cmd.exe and the shortcuts cannot run anything from the prefixed form.
// Any other path, and every path of the POSIX flavor, comes back as it is.
std::string WithoutLongPathPrefix(path::Flavor f, const std::string& dir);

// Windows flavor: refuses an absolute install directory that Windows would
// not take as it stands, or that the launcher could not be started from,
// naming what is at fault:
//   - an element that is a device name (CON, NUL, COM1, "aux.txt"), holds
//     a colon, or ends in a dot or a blank, by the rule that judges
//     archive entries;
//   - a device path ("\\.\...", a "\\?\" path that names no drive or
//     share);
//   - a name between two percent signs ("%PATH%"): cmd.exe, which runs
//     launch.bat by its path, and the shortcuts expand it as an
//     environment variable into another path.
// The POSIX flavor takes every path.
Status CheckWindowsDir(path::Flavor f, const std::string& dir);

// Refuses an absolute, clean install directory longer than kMaxBatchDir:
// "install dir <dir> is too long for the launcher (N characters; at most M)".
Status CheckBatchDir(const std::string& dir);

// Writes `data` to `path` as a new file with exactly `perm` (less the
// umask), flushed, and prints nothing; errors name the file by `label`
// ("write launch.bat: ...").
Status WriteScriptFile(const std::string& path, const std::string& label, const std::string& data,
                       unsigned perm);

// The Desktop and menu shortcuts for the edition's display name, to the
// scripts in `install_dir`; each failure is a warning.
void CreateShortcuts(const std::string& display, const std::string& install_dir);

// "  warning: could not create shortcut <path>: <error>" on standard error.
void WarnShortcut(const std::string& path, const Error& error);

}  // namespace velk::launcher
