/*
 * Carries the launcher steps that do not depend on the platform. Install writes the launch script
 * through the platform's WriteScript, then MakeShortcuts resolves the directory and hands it to
 * the platform's CreateShortcuts. Those platform functions come back here for WriteScriptFile and
 * WarnShortcut. Script errors travel up as a Status, while shortcut failures end as warnings.
 */
#include "base/path.h"
#include "base/text.h"
#include "launcher/internal.h"
#include "launcher/launcher.h"
#include "platform/layout.h"
#include "sys/console.h"
#include "sys/cwd.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/process.h"

namespace velk::launcher {

std::string UserHome() {
  auto home = sys::HomeDir();
  return home.ok() ? home.value() : "";
}

Result<std::string> AbsoluteInstallDir(const std::string& given) {
  // The prefix goes first, so "\\?\C:\Velk" becomes "C:\Velk" and returns on the next line,
  // without needing a current directory. That result is not cleaned; CheckInstallDir does so
  // before measuring it.
  const std::string dir = WithoutLongPathPrefix(path::kNative, given);
  if (path::IsAbs(dir)) return dir;
  VELK_ASSIGN_OR_RETURN(std::string cwd, sys::CurrentDir());
  return AbsoluteDir(path::kNative, cwd, dir);
}

Status WriteScriptFile(const std::string& path, const std::string& label, const std::string& data,
                       unsigned perm) {
  // Flushed like the rest of what the switch commits.
  Status written = sys::WriteFile(path, data, {.perm = perm, .mode = sys::WriteMode::kSynced});
  if (!written.ok()) return Error::Wrap("write " + label, written.error());
  return Ok();
}

Status MakeShortcuts(const std::string& install_dir, platform::Edition edition) {
  VELK_ASSIGN_OR_RETURN(std::string dir, AbsoluteInstallDir(install_dir));
  const std::string script = path::Join({dir, platform::kLaunchScript.For(path::kNative)});
  // Returns nothing, so the closing line below is printed even when a shortcut failed.
  CreateShortcuts(NamesOf(edition).display, dir);
  sys::Out(text::Printf("  Launcher installed: %s\n", script.c_str()));
  return Ok();
}

Status Install(const std::string& install_dir, platform::Edition edition,
               const std::string& api_key) {
  // A failed write returns here, before any shortcut could point to a missing script.
  VELK_TRY(WriteScript(install_dir, edition, api_key));
  return MakeShortcuts(install_dir, edition);
}

Status WriteUninstaller(const std::string& folder, platform::Edition edition,
                        const std::vector<std::string>& owned) {
  std::vector<std::string> shortcuts;
  // The same list CreateShortcuts works from, so the uninstaller deletes the locations that
  // installing writes, provided the system still reports the same folders.
  for (const ShortcutPlace& place : ShortcutPlaces(NamesOf(edition).display)) {
    shortcuts.push_back(place.location);
  }
  const std::string text = path::kNative == path::Flavor::kWindows
                               ? UninstallBatch(edition, shortcuts, owned)
                               : UninstallShell(edition, shortcuts, owned);
  const std::string name = platform::kUninstallScript.For(path::kNative);
  return WriteScriptFile(path::Join({folder, name}), name, text, 0755);
}

void WarnShortcut(const std::string& path, const Error& error) {
  sys::Err(text::Printf("  warning: could not create shortcut %s: %s\n", path.c_str(),
                        error.text().c_str()));
}

Status MakeWindowsShortcut(const std::string& shortcut, const std::string& target,
                           const std::string& working_dir, const std::string& icon) {
  return sys::RunProgram("powershell", {"-NoProfile", "-Command",
                                        ShortcutCommand(shortcut, target, working_dir, icon)});
}

}  // namespace velk::launcher
