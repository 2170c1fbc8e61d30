#include "installer/wipe.h"

#include "base/text.h"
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
  return f == path::Flavor::kPosix ? x == y : text::EqualFoldAscii(x, y);
}

Status CheckWipeTarget(const std::string& dir) {
  // Nothing is removed through this name any more, but "." has always been
  // refused, and a forced run from inside the folder stays a mistake.
  if (path::EndsInDotElement(dir)) {
    return Error("refusing to remove the current directory \".\"");
  }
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
