// The install directory as the launcher needs it. Pure functions, so both
// platforms' rules are tested on every host.
#include <string>
#include <string_view>

#include "base/text.h"
#include "launcher/internal.h"

namespace velk::launcher {

std::string absoluteDir(path::Flavor f, const std::string& cwd, const std::string& dir) {
  if (path::IsAbs(f, dir)) return dir;
  if (f == path::Flavor::kWindows) {
    const std::string_view volume = path::VolumeName(f, dir);
    if (!volume.empty()) {
      // "D:x" is relative to the current folder of drive D. A process knows
      // that only for its own drive; on another one, the drive's root is
      // what Windows takes too when nobody recorded a folder for it.
      const std::string rest(std::string_view(dir).substr(volume.size()));
      if (text::EqualFoldAscii(volume, path::VolumeName(f, cwd))) return path::Join(f, {cwd, rest});
      return path::Join(f, {std::string(volume) + "\\", rest});
    }
    // "\x" is below the root of the current drive.
    if (!dir.empty() && path::IsSeparator(f, dir[0])) {
      return path::Join(f, {std::string(path::VolumeName(f, cwd)), dir});
    }
  }
  return path::Join(f, {cwd, dir});
}

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const long cp = text::DecodeUtf8(s, i, &len);
    n += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return n;
}

Status checkBatchDir(const std::string& dir) {
  const size_t n = utf16Length(dir);
  if (n <= kMaxBatchDir) return Ok();
  return Error("install dir " + dir + " is too long for the launcher (" + std::to_string(n) +
               " characters; at most " + std::to_string(kMaxBatchDir) + ")");
}

}  // namespace velk::launcher
