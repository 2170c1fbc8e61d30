#include "base/path.h"
#include "sys/env.h"
#include "sys/known_folders.h"

namespace velk::sys {
namespace {

// `name` from the environment, else the home directory joined with
// `fallback`; empty when neither is known.
std::string EnvOrHome(const char* name, std::initializer_list<std::string> fallback,
                      const std::string& suffix) {
  std::string base = Getenv(name);
  if (base.empty()) {
    auto home = HomeDir();
    if (!home.ok()) return "";
    std::vector<std::string> parts{home.value()};
    parts.insert(parts.end(), fallback);
    base = path::Join(path::kNative, parts);
  }
  return path::Join({base, suffix});
}

}  // namespace

std::string DesktopDir() { return EnvOrHome("XDG_DESKTOP_DIR", {"Desktop"}, ""); }

std::string ProgramsDir() {
  return EnvOrHome("XDG_DATA_HOME", {".local", "share"}, "applications");
}

}  // namespace velk::sys
