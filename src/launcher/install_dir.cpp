// The install directory as the launcher needs it. Pure functions, so both
// platforms' rules are tested on every host.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/windows_names.h"
#include "launcher/internal.h"

namespace velk::launcher {

std::string AbsoluteDir(path::Flavor f, const std::string& cwd, const std::string& dir) {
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

std::string WithoutLongPathPrefix(path::Flavor f, const std::string& dir) {
  if (f != path::Flavor::kWindows) return dir;
  const std::string_view d = dir;
  if (d.starts_with("\\\\?\\UNC\\")) return "\\\\" + dir.substr(8);
  const std::string_view rest = d.substr(std::min<size_t>(4, d.size()));
  if (d.starts_with("\\\\?\\") && rest.size() >= 2 && rest[1] == ':' &&
      text::IsAsciiLetter(rest[0])) {
    return std::string(rest);
  }
  return dir;
}

Status CheckWindowsDir(path::Flavor f, const std::string& dir) {
  if (f != path::Flavor::kWindows) return Ok();
  const std::string_view volume = path::VolumeName(f, dir);
  // What remains of a \\?\ or \\.\ prefix names a device or an object
  // of the system's own namespace: no folder that cmd.exe can run from.
  if (volume.size() > 3 && (volume[2] == '?' || volume[2] == '.') &&
      path::IsSeparator(f, volume[3])) {
    return Error("install dir " + dir + " is a device path: choose a folder on a drive or a share");
  }
  // cmd.exe leaves an undefined name as it is, but what is defined where
  // a shortcut is opened is not ours to know.
  for (size_t open = dir.find('%'), close; open != std::string::npos; open = close) {
    close = dir.find('%', open + 1);
    if (close != std::string::npos && close > open + 1) {
      return Error("install dir " + dir + " cannot be used: " +
                   text::Quote(std::string_view(dir).substr(open, close - open + 1)) +
                   " would be read as an environment variable when Velk is started");
    }
  }
  std::string_view rest = std::string_view(dir).substr(volume.size());
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !path::IsSeparator(f, rest[end])) ++end;
    const std::string_view element = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::string_view problem = path::WindowsNameProblem(element);
    if (!problem.empty()) {
      return Error("install dir " + dir + " cannot be used: " + text::Quote(element) + " is " +
                   std::string(problem));
    }
  }
  return Ok();
}

size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const long cp = text::DecodeUtf8(s, i, &len);
    n += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return n;
}

Status CheckBatchDir(const std::string& dir) {
  const size_t n = Utf16Length(dir);
  if (n <= kMaxBatchDir) return Ok();
  return Error("install dir " + dir + " is too long for the launcher (" + std::to_string(n) +
               " characters; at most " + std::to_string(kMaxBatchDir) + ")");
}

}  // namespace velk::launcher
