#include "installer/wipe.h"

#include <cctype>

#include "sys/env.h"
#include "sys/fs.h"

namespace velk::installer {

bool IsFilesystemRoot(path::Flavor f, const std::string& p) {
  std::string_view vol = path::VolumeName(f, p);
  std::string_view rest = std::string_view(p).substr(vol.size());
  if (f == path::Flavor::kPosix) return rest == "/";
  return rest.empty() || rest == "\\" || rest == "/";
}

bool SamePath(path::Flavor f, const std::string& a, const std::string& b) {
  std::string x = path::Clean(f, a), y = path::Clean(f, b);
  if (f == path::Flavor::kPosix) return x == y;
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(x[i])) !=
        std::tolower(static_cast<unsigned char>(y[i]))) {
      return false;
    }
  }
  return true;
}

Status CheckWipeTarget(const std::string& dir) {
  VELK_ASSIGN_OR_RETURN(std::string abs, sys::AbsPath(dir));
  if (IsFilesystemRoot(path::kNative, abs)) {
    return Error("refusing to wipe " + abs + ": it is the root of a file system");
  }
  auto home = sys::HomeDir();
  if (home.ok()) {
    auto home_abs = sys::AbsPath(*home);
    if (home_abs.ok() && SamePath(path::kNative, abs, *home_abs)) {
      return Error("refusing to wipe " + abs + ": it is your home directory");
    }
  }
  return Ok();
}

}  // namespace velk::installer
