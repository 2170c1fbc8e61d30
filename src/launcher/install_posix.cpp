#include "base/path.h"
#include "base/text.h"
#include "launcher/internal.h"
#include "launcher/launcher.h"
#include "platform/layout.h"
#include "sys/console.h"
#include "sys/fs.h"
#include "sys/known_folders.h"

namespace velk::launcher {
std::vector<ShortcutPlace> ShortcutPlaces(const std::string& display) {
  const std::string file = display + ".desktop";
  const std::string script = platform::kLaunchScript.posix;
  std::vector<ShortcutPlace> places;
  // No home and no XDG folder: there is no desktop to put a shortcut on.
  // A desktop icon runs only when its entry is executable.
  if (std::string desktop = sys::DesktopDir(); !desktop.empty()) {
    places.push_back({path::Join({desktop, file}), script, 0755});
  }
  if (std::string menu = sys::ProgramsDir(); !menu.empty()) {
    places.push_back({path::Join({menu, file}), script, 0644});
  }
  return places;
}

// Desktop entries on the desktop and in the application menu; failures
// are warnings, as on Windows.
void CreateShortcuts(const std::string& display, const std::string& install_dir) {
  std::string icon = path::Join({install_dir, platform::LaunchPathsFor(path::kNative).icon});
  for (const ShortcutPlace& place : ShortcutPlaces(display)) {
    if (!sys::MakeDirs(path::Dir(place.location), 0755).ok()) continue;
    auto entry = DesktopEntry(display, path::Join({install_dir, place.target}), install_dir, icon);
    Status st = entry.ok() ? sys::WriteFile(place.location, entry.value(), {.perm = place.perm})
                           : Status(entry.error());
    if (!st.ok()) WarnShortcut(place.location, st.error());
  }
}

Status WriteScript(const std::string& folder, platform::Edition edition,
                   const std::string& api_key) {
  VELK_ASSIGN_OR_RETURN(std::string text, ShellScript(edition, api_key));
  const std::string name = platform::kLaunchScript.For(path::kNative);
  const std::string script = path::Join({folder, name});
  // A key must not be readable by other users.
  const unsigned perm = CarriesKey(edition, api_key) ? 0700 : 0755;
  return WriteScriptFile(script, name, text, perm);
}

Status CheckKey(platform::Edition edition, const std::string& api_key) {
  auto script = ShellScript(edition, api_key);
  if (!script.ok()) return script.error();
  return Ok();
}

// sh has no path buffers of its own to outgrow.
Status CheckInstallDir(const std::string&) { return Ok(); }

}  // namespace velk::launcher
