/*
 * Picks the default install directory from the environment; the home directory is looked up, and
 * can fail the call, only when XDG_DATA_HOME reads empty.
 */
#include "base/path.h"
#include "platform/platform.h"
#include "sys/env.h"

namespace velk::platform {

Result<std::string> InstallDir(Edition edition) {
  std::string base = sys::Getenv("XDG_DATA_HOME");
  if (base.empty()) {
    VELK_ASSIGN_OR_RETURN(std::string home, sys::HomeDir());
    base = path::Join({home, ".local", "share"});
  }
  return path::Join({base, FolderName(edition)});
}

}  // namespace velk::platform
