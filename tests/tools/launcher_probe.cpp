// Runs the launcher step alone: launcher_probe INSTALL_DIR EDITION KEY.
// PROBE_PATH, when set, replaces PATH first: Wine builds PATH from its
// registry (with a do-nothing powershell.exe on it), so a test cannot take
// PowerShell away through the environment it starts Wine with.
#include <cstdlib>
#include <string>

#include "installer/driver.h"
#include "launcher/launcher.h"
#include "sys/console.h"
#include "sys/env.h"

#ifdef _WIN32
#include <windows.h>

#include "sys/utf16_win.h"
static void SetPath(const std::string& value) {
  SetEnvironmentVariableW(L"PATH", velk::sys::Widen(value).c_str());
}
#else
static void SetPath(const std::string& value) { setenv("PATH", value.c_str(), 1); }
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args = velk::sys::Arguments(argc, argv);
  if (args.size() != 4) {
    velk::sys::Err("usage: launcher_probe INSTALL_DIR EDITION KEY\n");
    return 2;
  }
  auto edition = velk::installer::ParseEdition(args[2]);
  if (!edition.ok()) {
    velk::sys::Err("launcher_probe: EDITION is client or server\n");
    return 2;
  }
  std::string probe_path = velk::sys::Getenv("PROBE_PATH");
  if (!probe_path.empty()) SetPath(probe_path);
  velk::Status st = velk::launcher::Install(args[1], *edition, args[3]);
  // The line the installer prints for the same failure.
  if (!st.ok()) return velk::installer::Fail(velk::Error::Wrap("launcher", st.error()));
  return 0;
}
