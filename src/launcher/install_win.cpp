#include "base/path.h"
#include "base/text.h"
#include "launcher/internal.h"
#include "launcher/launcher.h"
#include "platform/layout.h"
#include "sys/console.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/known_folders.h"

namespace velk::launcher {

std::vector<ShortcutPlace> ShortcutPlaces(const std::string& display) {
  // The known folders are where the user really sees the shortcuts (the
  // Desktop may live under OneDrive); the profile paths are the fallback.
  std::string desktop = sys::DesktopDir();
  if (desktop.empty()) desktop = path::Join({UserHome(), "Desktop"});
  std::string programs = sys::ProgramsDir();
  if (programs.empty()) {
    programs =
        path::Join({sys::Getenv("APPDATA"), "Microsoft", "Windows", "Start Menu", "Programs"});
  }
  const std::string script = platform::kLaunchScript.windows;
  return {{path::Join({desktop, display + ".lnk"}), script},
          {path::Join({programs, display + ".lnk"}), script},
          {path::Join({programs, "Uninstall " + display + ".lnk"}),
           platform::kUninstallScript.windows}};
}

// The Desktop and Start-menu shortcuts. Each failure costs at most a
// warning: the application is installed and runs from launch.bat.
void CreateShortcuts(const std::string& display, const std::string& install_dir) {
  std::string icon = path::Join({install_dir, platform::LaunchPathsFor(path::kNative).icon});
  for (const ShortcutPlace& place : ShortcutPlaces(display)) {
    if (!sys::MakeDirs(path::Dir(place.location), 0755).ok()) continue;
    Status st = MakeWindowsShortcut(place.location, path::Join({install_dir, place.target}),
                                    install_dir, icon);
    if (!st.ok()) WarnShortcut(place.location, st.error());
  }
}

Status WriteScript(const std::string& folder, platform::Edition edition,
                   const std::string& api_key) {
  VELK_ASSIGN_OR_RETURN(std::string text, BatchScript(edition, api_key));
  const std::string name = platform::kLaunchScript.For(path::kNative);
  return WriteScriptFile(path::Join({folder, name}), name, text, 0755);
}

Status CheckKey(platform::Edition edition, const std::string& api_key) {
  auto script = BatchScript(edition, api_key);
  if (!script.ok()) return script.error();
  return Ok();
}

Status CheckInstallDir(const std::string& install_dir) {
  // cmd.exe sees the folder in its full, clean form (%~dp0).
  VELK_ASSIGN_OR_RETURN(std::string dir, AbsoluteInstallDir(install_dir));
  VELK_TRY(CheckWindowsDir(path::kNative, dir));
  return CheckBatchDir(path::Clean(dir));
}

}  // namespace velk::launcher
