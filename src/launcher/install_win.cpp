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
namespace {

// The Desktop and Start-menu shortcuts. Each failure costs at most a
// warning: the application is installed and runs from launch.bat.
void makeShortcuts(const std::string& display, const std::string& script,
                   const std::string& install_dir) {
  std::string file = display + ".lnk";
  // The known folders are where the user really sees the shortcuts (the
  // Desktop may live under OneDrive); the profile paths are the fallback.
  std::string desktop = sys::DesktopDir();
  if (desktop.empty()) desktop = path::Join({homeDir(), "Desktop"});
  std::string programs = sys::ProgramsDir();
  if (programs.empty()) {
    programs = path::Join(
        {sys::Getenv("APPDATA"), "Microsoft", "Windows", "Start Menu", "Programs"});
  }
  std::string icon = path::Join({install_dir, platform::LaunchPathsFor(path::kNative).icon});
  for (const std::string& folder : {desktop, programs}) {
    std::string location = path::Join({folder, file});
    if (!sys::MakeDirs(path::Dir(location), 0755).ok()) continue;
    Status st = makeWindowsShortcut(location, script, install_dir, icon);
    if (!st.ok()) warnShortcut(location, st.error());
  }
}

}  // namespace

Status installWindows(const std::string& install_dir, const std::string& mode,
                      const std::string& api_key) {
  ModeNames names = modeNames(mode);
  VELK_ASSIGN_OR_RETURN(std::string text, batchScript(mode, api_key));
  const std::string name = platform::kLaunchScript.For(path::kNative);
  std::string script = path::Join({install_dir, name});
  VELK_TRY(writeScript(script, name, text, 0755));
  makeShortcuts(names.display, script, install_dir);
  sys::Out(text::Printf("  Launcher installed: %s\n", script.c_str()));
  return Ok();
}

Status Install(const std::string& install_dir, const std::string& mode,
               const std::string& api_key) {
  VELK_ASSIGN_OR_RETURN(std::string dir, absoluteInstallDir(install_dir));
  return installWindows(dir, mode, api_key);
}

Status CheckKey(const std::string& mode, const std::string& api_key) {
  auto script = batchScript(mode, api_key);
  if (!script.ok()) return script.error();
  return Ok();
}

Status CheckInstallDir(const std::string& install_dir) {
  // cmd.exe sees the folder in its full, clean form (%~dp0).
  VELK_ASSIGN_OR_RETURN(std::string dir, absoluteInstallDir(install_dir));
  VELK_TRY(CheckWindowsDir(path::kNative, dir));
  return checkBatchDir(path::Clean(dir));
}

}  // namespace velk::launcher
