// The user's folders that shortcuts go into. Each gives the empty text when
// the system cannot tell; the caller decides on a fallback.
#pragma once

#include <string>

namespace velk::sys {

// The Desktop the user sees. Windows: the known folder, which may have been
// moved (OneDrive backup moves it by default). Linux: XDG_DESKTOP_DIR, else
// ~/Desktop.
std::string DesktopDir();

// The folder the system's application menu lists. Windows: the Start menu's
// Programs known folder. Linux: $XDG_DATA_HOME/applications, else
// ~/.local/share/applications.
std::string ProgramsDir();

}  // namespace velk::sys
