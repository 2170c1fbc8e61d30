#include "installer/wipe.h"

#include "base/text.h"
#include "installer/receipt.h"
#include "installer/staging.h"
#include "platform/layout.h"
#include "sys/env.h"
#include "sys/fs.h"
#include "sys/fs_internal.h"
#include "sys/install_dir.h"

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
  if (sys::EndsInDotElement(dir)) {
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

Status CheckIsInstallation(const std::string& dir) {
  VELK_ASSIGN_OR_RETURN(sys::FileType type, sys::TypeOf(dir));
  if (type != sys::FileType::kDirectory) return Ok();
  VELK_ASSIGN_OR_RETURN(std::vector<std::string> names, sys::ListDir(dir));
  const auto is_marker = [](const std::string& name) {
    for (const platform::Payload& p : platform::kPayloads) {
      if (text::EqualFoldAscii(name, p.folder)) return true;
    }
    for (const char* marker : {platform::kLaunchScript.windows, platform::kLaunchScript.posix,
                               platform::kCacheFolder, kReceiptName}) {
      if (text::EqualFoldAscii(name, marker)) return true;
    }
    return false;
  };
  bool empty = true;
  for (const std::string& name : names) {
    if (IsBookkeeping(name)) continue;
    empty = false;
    if (is_marker(name)) return Ok();
  }
  if (empty) return Ok();
  VELK_ASSIGN_OR_RETURN(std::string abs, sys::AbsPath(dir));
  return Error("refusing to wipe " + abs + ": it is not a Velk installation");
}

}  // namespace velk::installer
